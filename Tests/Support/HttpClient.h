// A bare HTTP/1.1 client over loopback TCP for tests: raw requests, hostile ones included.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace pelio::testing {

// One connection to 127.0.0.1:port, closed when this goes away.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  HttpConnection(HttpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Everything until the server closes. The guard only keeps a server that never closes from
  // hanging the test: what came by then is returned.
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

// The status code, headers and body of one response.
struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
};

// GET path with the extra header lines (each ending in \r\n); status 0 when nothing came back.
inline HttpReply httpGet(std::uint16_t port, const std::string& path, const std::string& headers = "") {
  HttpConnection connection(port);
  HttpReply reply;
  if (!connection.connected()) return reply;
  connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
  const std::string text = connection.readAll();
  const std::size_t end = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.1 ") || end == std::string::npos) return reply;
  reply.status = std::stoi(text.substr(9, 3));
  reply.headers = text.substr(0, end);
  reply.body = text.substr(end + 4);
  // Chunked replies are joined.
  if (reply.headers.find("Transfer-Encoding: chunked") != std::string::npos ||
      reply.headers.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    std::size_t at = 0;
    while (at < reply.body.size()) {
      const std::size_t lineEnd = reply.body.find("\r\n", at);
      if (lineEnd == std::string::npos) break;
      const std::size_t size = std::stoul(reply.body.substr(at, lineEnd - at), nullptr, 16);
      if (size == 0) break;
      joined += reply.body.substr(lineEnd + 2, size);
      at = lineEnd + 2 + size + 2;
    }
    reply.body = std::move(joined);
  }
  return reply;
}

// "%XX" for every byte but unreserved ones, for a query string.
inline std::string urlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace pelio::testing
