// nghttp2's calls that changed names, under one name whatever version builds us: 1.60 brought
// ssize_t-free ones (nghttp2_ssize, the *2 calls), and 1.64 (Debian 13) deprecates the old ones.
// Shared by the HTTP/2 codec and the server its tests talk to.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

namespace nghttp2_calls {

#if NGHTTP2_VERSION_NUM >= 0x013c00
using Size = nghttp2_ssize;
using DataProvider = nghttp2_data_provider2;

// The result is signed: a negative value is an error code, so test it before using it as a byte
// count.
inline Size memRecv(nghttp2_session* session, const std::uint8_t* in, std::size_t length) {
  return nghttp2_session_mem_recv2(session, in, length);
}
// The bytes that out points to belong to the session and last only until the next send call; 0
// means nothing is waiting.
inline Size memSend(nghttp2_session* session, const std::uint8_t** out) {
  return nghttp2_session_mem_send2(session, out);
}
// Returns the new stream's id, or a negative error code. A null body ends the request with its
// headers.
inline std::int32_t submitRequest(nghttp2_session* session, const nghttp2_nv* headers,
                                  std::size_t count, const DataProvider* body, void* streamData) {
  // The null is the priority argument, left at its default.
  return nghttp2_submit_request2(session, nullptr, headers, count, body, streamData);
}
inline int submitResponse(nghttp2_session* session, std::int32_t stream, const nghttp2_nv* headers,
                          std::size_t count, const DataProvider* body) {
  return nghttp2_submit_response2(session, stream, headers, count, body);
}
#else
using Size = ssize_t;
using DataProvider = nghttp2_data_provider;

// From here on, the same four calls for releases before 0x013c00, where 0x3c is the 60 of 1.60.
// Signatures must match the branch above, or callers build against one release only.
inline Size memRecv(nghttp2_session* session, const std::uint8_t* in, std::size_t length) {
  return nghttp2_session_mem_recv(session, in, length);
}
inline Size memSend(nghttp2_session* session, const std::uint8_t** out) {
  return nghttp2_session_mem_send(session, out);
}
// The read callback inside this DataProvider returns ssize_t, so callers should declare theirs
// with Size to fit both branches.
inline std::int32_t submitRequest(nghttp2_session* session, const nghttp2_nv* headers,
                                  std::size_t count, const DataProvider* body, void* streamData) {
  return nghttp2_submit_request(session, nullptr, headers, count, body, streamData);
}
inline int submitResponse(nghttp2_session* session, std::int32_t stream, const nghttp2_nv* headers,
                          std::size_t count, const DataProvider* body) {
  return nghttp2_submit_response(session, stream, headers, count, body);
}
#endif

}  // namespace nghttp2_calls
