// The HTTP server against clients that misbehave: huge headers, slow senders, a crowd of connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "PelioPlatform/ListenSockets.h"
#include "pelio-exporter/HttpServer.h"

namespace pelio {
namespace {

class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Everything until the server closes, or what came within the guard when it does not.
  std::string readAll(int guardMilliseconds = 20'000) {
    std::string text;
    char buffer[65536];
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, guardMilliseconds) <= 0) break;
      const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  int fd_;
  bool connected_ = false;
};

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
    Connection connection(port_);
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
  std::vector<Connection> crowd;
  for (int i = 0; i < 1000; ++i) {
    Connection& connection = crowd.emplace_back(port_);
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
  Connection connection(port_);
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
  Connection connection(port_);
  ASSERT_TRUE(connection.connected());
  connection.send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  // The server closes the connection by itself; the guard only keeps a broken server from hanging the test.
  const std::string reply = connection.readAll(30'000);
  EXPECT_EQ(served_.load(), 0);
  EXPECT_FALSE(reply.starts_with("HTTP/1.1 200")) << reply;
}

}  // namespace
}  // namespace pelio
