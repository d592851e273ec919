// The words a failed exchange with the upstream prints: one table each for the system's error
// numbers, TLS alerts and certificate checks, so that every Debian release says the same.
#pragma once

#include <openssl/ssl.h>

#include <string>

/// Our words for a socket's error number: "connection refused", "network unreachable"…
std::string socketErrorText(int error);

/// Whether a TLS call that returned `result` failed only because the server ended the stream
/// (with or without close_notify). Leaves the error queue as it is.
bool tlsPeerVanished(SSL* ssl, int result, int savedErrno);

/// Our words for what ended a TLS call that returned `result` on `ssl`: a certificate the check
/// refused, an alert from the server, a close, a socket error, or a protocol fault. Clears this
/// thread's OpenSSL error queue.
std::string tlsErrorText(SSL* ssl, int result, int savedErrno);
