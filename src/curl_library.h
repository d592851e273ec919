// libcurl, loaded when the first call needs it: a service that only ever answers /check never
// maps the HTTPS stack (libcurl, OpenSSL and the thirty-odd libraries they pull in), which is
// most of what it would hold in memory and most of its start-up time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "result.h"

/// The libcurl functions this program calls, and OpenSSL's SSL_free_buffers (loaded with libcurl).
struct CurlLibrary {
  decltype(&curl_version_info) versionInfo;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_reset) easyReset;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_multi_init) multiInit;
  decltype(&curl_multi_cleanup) multiCleanup;
  decltype(&curl_multi_setopt) multiSetopt;
  decltype(&curl_multi_add_handle) multiAddHandle;
  decltype(&curl_multi_remove_handle) multiRemoveHandle;
  decltype(&curl_multi_socket_action) multiSocketAction;
  decltype(&curl_multi_info_read) multiInfoRead;
  decltype(&curl_multi_strerror) multiStrerror;
  decltype(&curl_multi_assign) multiAssign;
  decltype(&curl_share_init) shareInit;
  decltype(&curl_share_cleanup) shareCleanup;
  decltype(&curl_share_setopt) shareSetopt;
  decltype(&curl_share_strerror) shareStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  int (*sslFreeBuffers)(void* ssl);
};

/// libcurl, loaded and initialised by the first call that succeeds; thread-safe.
Result<const CurlLibrary*> curlLibrary();

/// What a failed transfer prints: libcurl's own words for it (`detail`, its error buffer, may be
/// empty), worded the same whichever libcurl is loaded; `took` is how long the call has taken.
/// Facts about the transfer are read from `easy`, so call it before the handle is reset.
std::string transferFailureText(const CurlLibrary& curl, CURL* easy, CURLcode code,
                                std::string_view detail, std::chrono::milliseconds took);

/// How the loaded libcurl behaves where its versions or builds differ.
struct CurlQuirks {
  /// Since 8.0.0 a transfer with CURLOPT_PIPEWAIT waits for any connection to its host still being
  /// set up, not only for the first: before, each call that found every connection full opened its
  /// own.
  bool pipewaitWaitsForEverySetUp = false;
  /// The build's own CA store is one file (it may name a folder beside it).
  bool defaultStoreIsOneFile = false;
  /// Since 8.2.0 CURLINFO_CONN_ID names the connection a transfer is on while it is under way
  /// (CURLINFO_ACTIVESOCKET names only the last finished transfer's there).
  bool namesConnectionsById = false;
};

/// A transfer's connection as the loaded libcurl names it while the transfer is under way: its id
/// (libcurl 8.2 and later) or its socket; -1 while it has none.
long long connectionOf(const CurlLibrary& curl, const CurlQuirks& quirks, CURL* easy);

/// The quirks of the loaded libcurl.
CurlQuirks curlQuirks(const CurlLibrary& curl);

/// The share object that holds every loop's TLS sessions, made by the first call that succeeds.
Result<CURLSH*> sharedTlsSessions(const CurlLibrary& curl);

/// Whether libcurl gave up sending a call again: every connection it tried went away or refused
/// it, with nothing of an answer come back.
bool gaveUpSendingAgain(const CurlLibrary& curl, CURL* easy, CURLcode code,
                        std::string_view detail);

/// Whether `code` is a connection's failure that another attempt may not meet: refused, reset,
/// cut short, or a TLS handshake that broke off.
bool isConnectionFailure(CURLcode code);

/// Lets go of the send buffer of a call whose whole request is out (libcurl 7.88 keeps it until
/// the answer has ended). Only once libcurl has returned.
void releaseSendBuffer(const CurlLibrary& curl, CURL* easy, long size);

/// Has OpenSSL free the read buffer of the connection of a call that is waiting for its answer,
/// with nothing of it come yet. Only for a connection that carries this call alone.
void releaseTlsReadBuffer(const CurlLibrary& curl, CURL* easy);
