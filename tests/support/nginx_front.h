// nginx (Debian's, run by the test itself from a folder of its own) as a TLS front that speaks
// HTTP/2 through ALPN and passes each request on to an upstream on loopback, logging for every
// request its protocol and the connection it came on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class NginxFront {
 public:
  /// Listens with TLS on 127.0.0.1:port, with a certificate for `name`, in front of
  /// 127.0.0.1:upstreamPort; returns once it accepts connections. `serverDirectives` go into the
  /// server block (stream limits, request limits); a `location` body replaces passing requests on.
  NginxFront(std::uint16_t port, std::uint16_t upstreamPort, const std::string& name,
             const std::string& serverDirectives = "", const std::string& location = "");
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  bool running() const { return running_; }
  /// The PEM file a client must trust.
  std::string certificateFile() const { return folder_ + "/cert.pem"; }
  /// One entry per request served so far: "HTTP/2.0 7" (protocol, connection number).
  std::vector<std::string> accessLog() const;
  /// What nginx wrote to its error log, for a failure message.
  std::string errorLog() const;

 private:
  std::string folder_;
  pid_t pid_ = -1;
  bool running_ = false;
};
