/*
 * Runs a real nginx as a child process out of a temporary folder that holds its certificate, key,
 * configuration and logs. The constructor writes the files, spawns the binary and polls the port.
 * A failed spawn or an early exit does not throw but leaves running() false, so a test checks that
 * first and then asks errorLog(). The log readers open their files afresh on every call.
 */
#include "nginx_front.h"

#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fake_messages_api.h"
#include "service_process.h"

namespace {

// A file that cannot be opened gives an empty string, so the logs read as empty before nginx has
// created them.
std::string readWhole(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace

NginxFront::NginxFront(std::uint16_t port, std::uint16_t upstreamPort, const std::string& name,
                       const std::string& serverDirectives, const std::string& location) {
  char folder[] = "/tmp/nginx-front-XXXXXX";
  if (!::mkdtemp(folder)) throw std::runtime_error("cannot make a folder for nginx");
  folder_ = folder;
  Credentials credentials = makeCredentials({name});
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // nginx starts.
  std::ofstream(folder_ + "/cert.pem") << credentials.certificatePem;
  std::ofstream(folder_ + "/key.pem") << credentials.keyPem;
  // One process, no daemon: the test owns it by its PID.
  std::ofstream(folder_ + "/nginx.conf") << fmt::format(
      R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  log_format calls '$server_protocol $connection';
  access_log {0}/access.log calls;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    {3}
    location / {{ {4} }}
  }}
}}
)",
      folder_, port, upstreamPort, serverDirectives,
      location.empty()
          ? fmt::format("proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1;", upstreamPort)
          : location);

  std::string config = folder_ + "/nginx.conf";
  std::string errors = folder_ + "/error.log";
  const char* argv[] = {"nginx",        "-p", folder_.c_str(), "-c",
                        config.c_str(), "-e", errors.c_str(),  nullptr};
  if (::posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
    pid_ = -1;
    return;
  }
  // At most 500 tries with 10 ms pauses, about 5 seconds. If they run out, running_ stays false
  // but pid_ is kept, so the destructor still ends the process.
  for (int i = 0; i < 500 && !running_; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it gave up: errorLog() says why
      return;
    }
    running_ = canConnect(port);
    if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NginxFront::~NginxFront() {
  // The process is killed and reaped before its folder goes, so it cannot write there during the
  // removal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> NginxFront::accessLog() const {
  std::istringstream log(readWhole(folder_ + "/access.log"));
  std::vector<std::string> entries;
  for (std::string line; std::getline(log, line);) entries.push_back(line);
  return entries;
}

std::string NginxFront::errorLog() const { return readWhole(folder_ + "/error.log"); }
