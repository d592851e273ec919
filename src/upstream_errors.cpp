/*
 * Turns the error numbers of sockets and OpenSSL into fixed English phrases, by way of constant
 * tables and one linear lookup. The two TLS functions take the failed call's return value and the
 * errno saved right after it, and also read the thread's OpenSSL error queue, so they must run on
 * the same thread before another OpenSSL call disturbs it. tlsPeerVanished leaves the queue alone,
 * so that tlsErrorText can still be asked afterwards; tlsErrorText empties it.
 */
#include "upstream_errors.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <string_view>

namespace {

struct Named {
  int code;
  std::string_view text;
};

constexpr Named kSocketErrors[] = {
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset by the server"},
    {ECONNABORTED, "connection aborted"},
    {EPIPE, "connection closed by the server"},
    {ETIMEDOUT, "connection timed out"},
    {ENETUNREACH, "network unreachable"},
    {EHOSTUNREACH, "host unreachable"},
    {ENETDOWN, "network down"},
    {EHOSTDOWN, "host down"},
    {EADDRNOTAVAIL, "no local address available"},
    {EAFNOSUPPORT, "address family not supported"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files in the system"},
    {ENOBUFS, "out of buffer space"},
    {ENOMEM, "out of memory"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
};

// TLS alerts (RFC 8446 §6), by their number.
constexpr Named kAlerts[] = {
    {10, "unexpected_message"},
    {20, "bad_record_mac"},
    {22, "record_overflow"},
    {40, "handshake_failure"},
    {42, "bad_certificate"},
    {43, "unsupported_certificate"},
    {44, "certificate_revoked"},
    {45, "certificate_expired"},
    {46, "certificate_unknown"},
    {47, "illegal_parameter"},
    {48, "unknown_ca"},
    {49, "access_denied"},
    {50, "decode_error"},
    {51, "decrypt_error"},
    {70, "protocol_version"},
    {71, "insufficient_security"},
    {80, "internal_error"},
    {86, "inappropriate_fallback"},
    {90, "user_canceled"},
    {109, "missing_extension"},
    {110, "unsupported_extension"},
    {112, "unrecognized_name"},
    {113, "bad_certificate_status_response"},
    {115, "unknown_psk_identity"},
    {116, "certificate_required"},
    {120, "no_application_protocol"},
};

// Each text completes the sentence "the server's certificate is refused: …", so a new entry has to
// read on from there.
constexpr Named kCertificateFaults[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "its issuer is unknown"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "its issuer is not a trusted authority"},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "its signature cannot be verified"},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "it is self-signed and not trusted"},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "its chain ends in an untrusted self-signed certificate"},
    {X509_V_ERR_CERT_NOT_YET_VALID, "it is not valid yet"},
    {X509_V_ERR_CERT_HAS_EXPIRED, "it has expired"},
    {X509_V_ERR_CERT_REVOKED, "it has been revoked"},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, "its signature is wrong"},
    {X509_V_ERR_INVALID_CA, "a certificate in its chain is not an authority's"},
    {X509_V_ERR_INVALID_PURPOSE, "it is not meant for a TLS server"},
    {X509_V_ERR_HOSTNAME_MISMATCH, "it does not name the host"},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, "it does not name the address"},
    {X509_V_ERR_EE_KEY_TOO_SMALL, "its key is too small"},
    {X509_V_ERR_CA_MD_TOO_WEAK, "it is signed with a weak digest"},
};

// N is deduced from the array, so a table needs no length or end marker. The first match wins. The
// pointer leads into a constant table and stays valid; null means the code has no entry, and each
// caller then falls back to other words.
template <std::size_t N>
const Named* find(const Named (&table)[N], int code) {
  for (const auto& entry : table) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string socketErrorText(int error) {
  if (const Named* named = find(kSocketErrors, error)) return std::string(named->text);
  return fmt::format("socket error {}", error);
}

// Tells an ended stream from a real failure. Depending on the OpenSSL in use, an end without
// close_notify shows either as a system error with nothing queued or as a queued reason of its
// own, so both forms are tested.
bool tlsPeerVanished(SSL* ssl, int result, int savedErrno) {
  const int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return true;
  const unsigned long queued = ERR_peek_error();
  // An errno of 0 means that no system call failed, hence the stream just ended. This works only
  // if the caller set errno to 0 before the TLS call; a stale value would look like a socket
  // error.
  if (kind == SSL_ERROR_SYSCALL && queued == 0) return savedErrno == 0;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
      ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // If the certificate check failed, that is the more useful cause, so false sends the caller on
    // to tlsErrorText for it.
    return SSL_get_verify_result(ssl) == X509_V_OK;
  }
#endif
  return false;
}

std::string tlsErrorText(SSL* ssl, int result, int savedErrno) {
  // SSL_get_error looks at the error queue itself, so it and the peek must come before the queue
  // is cleared.
  const int kind = SSL_get_error(ssl, result);
  const unsigned long queued = ERR_peek_error();
  ERR_clear_error();
  const long verified = SSL_get_verify_result(ssl);
  // The certificate goes first: a refused one also leaves a general handshake error in the queue,
  // which would say less than the check's own result.
  if (verified != X509_V_OK) {
    const Named* fault = find(kCertificateFaults, static_cast<int>(verified));
    return fault ? fmt::format("TLS: the server's certificate is refused: {}", fault->text)
                 : fmt::format("TLS: the server's certificate is refused (check {})", verified);
  }
  if (kind == SSL_ERROR_ZERO_RETURN) return "TLS: the server closed the connection";
  if (kind == SSL_ERROR_SYSCALL && queued == 0) {
    // ECONNRESET, for example, gives "connection reset by the server"; 0 means the stream ended
    // with no error from the system.
    return savedErrno != 0 ? socketErrorText(savedErrno)
                           : std::string("the server closed the connection unexpectedly");
  }
  if (ERR_GET_LIB(queued) == ERR_LIB_SSL) {
    const int reason = ERR_GET_REASON(queued);
    // OpenSSL reports an alert received from the peer as a reason of SSL_AD_REASON_OFFSET (1000)
    // plus the alert's number: 1040 gives 40, "handshake_failure". An alert missing from the table
    // is printed by number.
    if (reason >= SSL_AD_REASON_OFFSET) {
      const int alert = reason - SSL_AD_REASON_OFFSET;
      const Named* named = find(kAlerts, alert);
      return named ? fmt::format("TLS: the server sent the alert {}", named->text)
                   : fmt::format("TLS: the server sent alert {}", alert);
    }
    // A server answering in plain text, as on an http port, has its first bytes taken for a record
    // header, whose version or length then makes no sense.
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_RECORD_LENGTH_MISMATCH) {
      return "TLS: the server does not speak TLS";
    }
    if (reason == SSL_R_NO_PROTOCOLS_AVAILABLE || reason == SSL_R_UNSUPPORTED_PROTOCOL) {
      return "TLS: no protocol version in common with the server";
    }
  }
  return "TLS: protocol error";
}
