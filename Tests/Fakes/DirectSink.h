// A request sink that hands every request straight to an object, deciding nothing: for endpoint
// tests, whose subject is the connection and not who may ask what.
#pragma once

#include <memory>

#include "PelioPlatform/Endpoint.h"
#include "PelioShared/RequestDispatcher.h"

namespace pelio {

class DirectSink final : public platform::RequestSink {
 public:
  // Not owned; must outlive every session.
  explicit DirectSink(PelioHelperProtocol& object) : object_(object) {}

  std::unique_ptr<platform::RequestSession> openSession(const platform::ConnectionPeer&) override {
    return std::make_unique<Session>(object_);
  }

 private:
  class Session final : public platform::RequestSession {
   public:
    explicit Session(PelioHelperProtocol& object) : object_(object) {}
    void submit(Request request, std::uint64_t requestId, ReplySender send) override {
      callHandler(object_, std::move(request), requestId, send);
    }

   private:
    PelioHelperProtocol& object_;
  };

  PelioHelperProtocol& object_;
};

}  // namespace pelio
