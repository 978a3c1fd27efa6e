// Serves HTTP with libmicrohttpd: one daemon per listening socket, each with a small thread pool.
#include "pelio-exporter/HttpServer.h"

#include <microhttpd.h>

#include <cstring>

namespace pelio {
namespace {

constexpr const char* kRealm = "pelio-exporter";

struct Body {
  std::string text;
};

MHD_Result answer(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*uploadData*/, std::size_t* uploadSize, void** state) {
  const HttpHandler& handler = *static_cast<const HttpHandler*>(context);
  // A request body is read and dropped: no path takes one, and the answer waits until it is in.
  static int marker;
  if (*state == nullptr) {
    *state = &marker;
    if (*uploadSize == 0 && (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0)) {
      // Answer at once: nothing more will come.
    } else {
      return MHD_YES;
    }
  } else if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }

  HttpRequest request;
  request.method = method;
  request.path = url;
  if (const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT)) {
    request.accept = accept;
  }
  char* password = nullptr;
  if (char* user = MHD_basic_auth_get_username_password(connection, &password)) {
    request.user = user;
    request.password = password != nullptr ? password : "";
    MHD_free(user);
    if (password != nullptr) {
      std::memset(password, 0, std::strlen(password));
      MHD_free(password);
    }
  }

  HttpResponse reply = handler(request);
  auto* body = new Body{std::move(reply.body)};
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->text.size(), body->text.data(), [](void* owned) { delete static_cast<Body*>(owned); }, body);
  if (response == nullptr) {
    delete body;
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  MHD_Result queued;
  if (reply.askForCredentials) {
    queued = MHD_queue_basic_auth_fail_response(connection, kRealm, response);
  } else {
    queued = MHD_queue_response(connection, reply.status, response);
  }
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(HttpHandler handler) : handler(std::move(handler)) {}
  ~Impl() {
    for (MHD_Daemon* daemon : daemons) MHD_stop_daemon(daemon);
  }
  HttpHandler handler;
  std::vector<platform::UniqueFd> listeners;
  std::vector<MHD_Daemon*> daemons;
};

Result<std::unique_ptr<HttpServer>> HttpServer::start(std::vector<platform::UniqueFd> listeners,
                                                      const HttpServerOptions& options, HttpHandler handler) {
  auto impl = std::make_unique<Impl>(std::move(handler));
  const bool tls = !options.tlsCertificate.empty() && !options.tlsKey.empty();
  for (platform::UniqueFd& listener : listeners) {
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    if (tls) flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> items{
        {MHD_OPTION_LISTEN_SOCKET, listener.get(), nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options.threadsPerListener), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options.connectionLimit), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options.idleTimeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options.connectionMemoryLimit), nullptr},
    };
    if (tls) {
      items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options.tlsCertificate.c_str())});
      items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options.tlsKey.c_str())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &answer, &impl->handler, MHD_OPTION_ARRAY,
                                          items.data(), MHD_OPTION_END);
    if (daemon == nullptr) {
      return Error{0, "the HTTP server cannot start on descriptor " + std::to_string(listener.get()) +
                          (tls ? " (is the TLS certificate and key valid?)" : "")};
    }
    impl->daemons.push_back(daemon);
    // The daemon closes the socket when it stops.
    listener.release();
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

}  // namespace pelio
