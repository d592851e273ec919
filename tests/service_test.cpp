// End-to-end: the real binary on localhost:8080, inside a network namespace of this process's own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/http_test_client.h"
#include "support/service_process.h"

namespace {

constexpr std::uint16_t kPort = 8080;

TEST(Service, CheckPrintsOneLinePerCallAndNothingElse) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  const char* methods[] = {"GET", "POST", "HEAD", "GET", "PUT", "GET", "DELETE", "GET", "GET", "GET"};
  for (const char* method : methods) {
    TestResponse response = fetch(kPort, method, "/check?n=1");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "");
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(service.readLine(), "checked") << "line " << i;
  EXPECT_EQ(service.readLine(100ms), std::nullopt);
  service.stop();
  EXPECT_EQ(service.readStderr(), "");
}

TEST(Service, PathsWithoutARoutePrintNothing) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  for (const char* target : {"/", "/nope", "/check/", "/CHECK", "//check", "/say_hello/"}) {
    TestResponse response = fetch(kPort, "GET", target);
    EXPECT_NE(response.result_int(), 200) << target;
  }
  // Lines come out in call order, so the first line must be this call's.
  fetch(kPort, "GET", "/check");
  EXPECT_EQ(service.readLine(), "checked");
  EXPECT_EQ(service.readLine(100ms), std::nullopt);
}

TEST(Service, ConcurrentChecksGiveExactlyThatManyWholeLines) {
  constexpr int kCalls = 300;
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  std::vector<std::unique_ptr<TestConnection>> connections;
  for (int i = 0; i < kCalls; ++i) connections.push_back(std::make_unique<TestConnection>(kPort));
  for (auto& connection : connections) connection->send(requestText("GET", "/check"));
  for (auto& connection : connections) EXPECT_EQ(connection->read().result_int(), 200);
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(service.readLine(), "checked") << "line " << i;
  EXPECT_EQ(service.readLine(100ms), std::nullopt);
}

TEST(Service, ATakenPortEndsTheProcessQuietlyWithStatusZero) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ServiceProcess service;
  EXPECT_EQ(service.waitForExit(), 0);
  EXPECT_EQ(service.readLine(0ms), std::nullopt);
  EXPECT_EQ(service.readStderr(), "");
  ::close(blocker);
}

TEST(Service, AReaderThatClosedStandardOutputDoesNotEndTheService) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  service.closeStdout();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(kPort, "GET", "/check").result_int(), 200);
  EXPECT_TRUE(service.running());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!enterPrivateNetwork()) {
    std::fprintf(stderr, "note: no private network namespace here; using the host's loopback\n");
  }
  return RUN_ALL_TESTS();
}
