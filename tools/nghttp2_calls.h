// nghttp2's calls that carry sizes, by version: 1.60 added ones that take and give nghttp2_ssize,
// and later releases deprecate the ssize_t ones they replace (Debian 12 has 1.52, Debian 13 1.64).
#pragma once

#include <nghttp2/nghttp2.h>

namespace nghttp2_calls {

#if NGHTTP2_VERSION_NUM >= 0x013c00
using Length = nghttp2_ssize;
using DataProvider = nghttp2_data_provider2;
inline constexpr auto memRecv = nghttp2_session_mem_recv2;
inline constexpr auto memSend = nghttp2_session_mem_send2;
inline constexpr auto submitRequest = nghttp2_submit_request2;
inline constexpr auto submitResponse = nghttp2_submit_response2;
#else
using Length = ssize_t;
using DataProvider = nghttp2_data_provider;
inline constexpr auto memRecv = nghttp2_session_mem_recv;
inline constexpr auto memSend = nghttp2_session_mem_send;
inline constexpr auto submitRequest = nghttp2_submit_request;
inline constexpr auto submitResponse = nghttp2_submit_response;
#endif

}  // namespace nghttp2_calls
