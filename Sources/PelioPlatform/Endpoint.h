// The named service endpoint: a listener that admits connections and delivers their messages.
#pragma once

#include <memory>
#include <string_view>

#include "PelioShared/HelperProtocol.h"

namespace pelio::platform {

// One client's connection. The endpoint owns it; delegates only configure it during admission.
class Connection {
 public:
  virtual ~Connection();
  // The requirement the peer's code signature must satisfy before any of its messages is read.
  // A requirement that does not parse admits nobody.
  virtual void setCodeSigningRequirement(std::string_view requirement) = 0;
  // The object that receives the peer's messages, each as a call with a reply callback. Not owned.
  virtual void setExportedObject(PelioHelperProtocol* object) = 0;
  // Starts admission and then delivery of the peer's messages, in order.
  virtual void resume() = 0;
};

class Listener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate();
  // Configures and resumes a new connection; false closes it.
  virtual bool shouldAcceptNewConnection(Listener& listener, Connection& connection) = 0;
};

class Listener {
 public:
  virtual ~Listener();
  // Not owned: the caller keeps the delegate alive for the listener's life.
  virtual void setDelegate(ListenerDelegate* delegate) = 0;
  // Starts accepting connections.
  virtual void resume() = 0;
  // Serves on the calling thread for ever.
  [[noreturn]] virtual void run() = 0;
};

// The listener of the named service: the socket handed over by socket activation if there is one,
// else a Unix socket bound at the fixed path derived from the name.
std::unique_ptr<Listener> makeListener(std::string_view machService);

}  // namespace pelio::platform
