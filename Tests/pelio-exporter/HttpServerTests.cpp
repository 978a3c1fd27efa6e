// The HTTP server against clients that misbehave: huge headers, slow senders, a crowd of connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "PelioPlatform/client/ListenSockets.h"
#include "Support/HttpClient.h"
#include "pelio-exporter/HttpServer.h"

namespace pelio {
namespace {

using testing::HttpConnection;

std::uint16_t portOf(const platform::UniqueFd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::raiseDescriptorLimit();
    Result<platform::UniqueFd> listener = platform::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    port_ = portOf(*listener);
    std::vector<platform::UniqueFd> listeners;
    listeners.push_back(std::move(*listener));
    Result<std::unique_ptr<HttpServer>> server =
        HttpServer::start(std::move(listeners), options_, [this](const HttpRequest& request) {
          ++served_;
          HttpResponse response;
          response.body = std::string("path=") + std::string(request.path) + " accept=" + std::string(request.accept);
          return response;
        });
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(*server);
  }

  std::string get(const std::string& path, const std::string& headers = "") {
    HttpConnection connection(port_);
    if (!connection.connected()) return "not connected";
    connection.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n");
    return connection.readAll();
  }

  HttpServerOptions options_;
  std::uint16_t port_ = 0;
  std::atomic<int> served_{0};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, ServesAGetWithItsAcceptHeader) {
  const std::string reply = get("/metrics", "Accept: text/plain\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("path=/metrics accept=text/plain"), std::string::npos) << reply;
}

TEST_F(HttpServerTest, HugeHeadersAreRefusedAndTheServerGoesOn) {
  const std::string huge = "X-Filler: " + std::string(1 << 20, 'a') + "\r\n";
  const std::string reply = get("/metrics", huge);
  EXPECT_FALSE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
  EXPECT_EQ(served_.load(), 0) << "a request over the limit reaches no handler";
  EXPECT_TRUE(get("/metrics").starts_with("HTTP/1.1 200"));
}

TEST_F(HttpServerTest, AThousandIdleAndSlowConnectionsLeaveRoomForAScrape) {
  std::vector<HttpConnection> crowd;
  for (int i = 0; i < 1000; ++i) {
    HttpConnection& connection = crowd.emplace_back(port_);
    ASSERT_TRUE(connection.connected()) << "connection " << i;
    // Half of them start a request and never finish it.
    if (i % 2 == 0) connection.send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  const std::string reply = get("/metrics");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  crowd.clear();
  EXPECT_TRUE(get("/metrics").starts_with("HTTP/1.1 200"));
}

TEST_F(HttpServerTest, ARequestWithABodyIsAnsweredOnceTheBodyIsIn) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  connection.send("POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello");
  const std::string reply = connection.readAll();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_EQ(served_.load(), 1);
}

class SlowClientTest : public HttpServerTest {
 protected:
  void SetUp() override {
    options_.idleTimeoutSeconds = 1;
    HttpServerTest::SetUp();
  }
};

TEST_F(SlowClientTest, AClientThatStopsSendingIsCutOff) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  connection.send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  // The server closes the connection by itself; the guard only keeps a broken server from hanging the test.
  const std::string reply = connection.readAll(30'000);
  EXPECT_EQ(served_.load(), 0);
  EXPECT_FALSE(reply.starts_with("HTTP/1.1 200")) << reply;
}

}  // namespace
}  // namespace pelio
