// The exporter's HTTP server: libmicrohttpd on listening sockets, with bounds on what a client may hold.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/Result.h"

namespace pelio {

struct HttpRequest {
  std::string_view method;
  std::string_view path;
  // Empty when the header is absent.
  std::string_view accept;
  // From an Authorization: Basic header, when it carried one.
  std::optional<std::string> user;
  std::optional<std::string> password;
};

struct HttpResponse {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // A 401 that asks for basic credentials (WWW-Authenticate).
  bool askForCredentials = false;
};

// Called on the server's threads, several at once.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  // Threads serving each listening socket.
  unsigned threadsPerListener = 2;
  // Connections each listening socket holds at once; more wait in the backlog or are refused.
  unsigned connectionLimit = 2048;
  // A connection that sends nothing for this long is closed.
  unsigned idleTimeoutSeconds = 10;
  // What one connection may hold, request headers included: larger headers get 431 and the
  // connection is closed.
  std::size_t connectionMemoryLimit = 16 * 1024;
  // PEM texts; TLS when both are given.
  std::string tlsCertificate;
  std::string tlsKey;
};

class HttpServer {
 public:
  // Serves on every socket until destroyed. An error when a server cannot start (TLS that the
  // library refuses, a socket it cannot use).
  static Result<std::unique_ptr<HttpServer>> start(std::vector<platform::UniqueFd> listeners,
                                                   const HttpServerOptions& options, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  class Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelio
