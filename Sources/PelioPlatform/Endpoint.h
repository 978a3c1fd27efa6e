// The named service endpoint: a listener that admits connections and delivers their messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PelioBuildConfig.h"
#include "PelioPlatform/client/PeerCredentials.h"
#include "PelioShared/HelperProtocol.h"
#include "PelioShared/ProcMountOptions.h"
#include "PelioShared/RequestDispatcher.h"
#include "PelioShared/Result.h"
#include "PelioShared/WireProtocol.h"

namespace pelio::platform {

// The peer of an admitted connection, pinned when it was admitted.
struct ConnectionPeer {
  PeerCredentials credentials;  // pid, uid and gid as the kernel recorded them at connect
  int pidfd = -1;               // not owned; open for as long as the connection's session lives
  std::uint64_t startTime = 0;  // clock ticks since boot, read while the pidfd showed it alive
  std::string executable;       // the path it was started from, for the record
  // Its user as the kernel knows it beside the credentials: the real gid and supplementary groups.
  std::uint32_t realGid = 0;
  std::vector<std::uint32_t> groups;
  // The options of /proc in its mount namespace, as they were when it connected.
  ProcMountOptions procMount;
};

// One connection's requests on their way to the service.
class RequestSession {
 public:
  // Cancels what is still waiting for a decision (those requests are never acted on) and returns
  // once nothing of the session runs any more.
  virtual ~RequestSession();
  // Called on the connection's thread, request by request in order; replies through send, at once
  // or later from another thread. Never throws.
  virtual void submit(Request request, std::uint64_t requestId, ReplySender send) = 0;
};

// Where the requests of admitted connections go: it decides, request by request, what each peer
// may ask, and answers.
class RequestSink {
 public:
  virtual ~RequestSink();
  // The session of one admitted connection. Called on that connection's thread.
  virtual std::unique_ptr<RequestSession> openSession(const ConnectionPeer& peer) = 0;
};

// A connection closed before any request of it was read.
struct RefusedConnection {
  PeerCredentials credentials;  // as far as known; pid 0 when the kernel gave none
  std::string executable;       // the path it was started from, for the record; may be empty
  std::string reason;
};

// An admitted connection the helper closed itself (a send that failed, a reply not read in time,
// an idle connection, one closed to make room for another user), and why.
struct CutConnection {
  PeerCredentials credentials;
  std::string executable;  // the path it was started from, for the record
  std::string reason;
};

// One client's connection. The endpoint owns it; delegates only configure it during admission.
class Connection {
 public:
  virtual ~Connection();
  // The requirement the peer's code signature must satisfy before any of its messages is read.
  // A requirement that does not parse, or none at all, admits nobody.
  virtual void setCodeSigningRequirement(std::string_view requirement) = 0;
  // Where the peer's requests go, through a session it opens for the connection. Not owned: it must
  // outlive the listener. A connection with none serves nothing: it is closed unadmitted.
  virtual void setRequestSink(RequestSink* sink) = 0;
  // Starts admission and then delivery of the peer's messages, in order, on the connection's own
  // thread, as soon as the delegate has answered yes. A connection that is accepted but never
  // resumed is closed.
  virtual void resume() = 0;
};

class Listener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate();
  // Configures and resumes a new connection; false closes it.
  virtual bool shouldAcceptNewConnection(Listener& listener, Connection& connection) = 0;
  // A connection it accepted was closed without being admitted (signature, handshake); called on
  // that connection's thread. Does nothing unless overridden.
  virtual void connectionRefused(const RefusedConnection& refusal);
  // An admitted connection was cut by the helper (not closed by its peer); called on that
  // connection's thread. Does nothing unless overridden.
  virtual void connectionCut(const CutConnection& cut);
};

class Listener {
 public:
  // Stops accepting, closes every connection and waits for their threads (a handler that is
  // running is waited for).
  virtual ~Listener();
  // Not owned: the caller keeps the delegate alive for the listener's life.
  virtual void setDelegate(ListenerDelegate* delegate) = 0;
  // Starts accepting connections on a thread of the listener's own.
  virtual void resume() = 0;
  // Serves on the calling thread for ever.
  [[noreturn]] virtual void run() = 0;
};

// How a listener is set up; the defaults are the production values.
struct EndpointOptions {
  // A listening Unix stream socket to serve, taken over (closed with the listener); -1 for none.
  int listeningFd = -1;
  // Otherwise the path to bind. Its directory is created 0755 when missing, and refused when it is
  // a symlink, owned by another user or writable by group or others; a stale socket there is
  // replaced, a live one (something answers) is an error. The socket file gets mode 0666:
  // admission is by signature, not by file mode.
  std::string socketPath;
  // PEM trust anchor that signatures must chain to; empty for the one compiled in.
  std::string anchorPem;
  // The group the client is installed setgid to: a peer is admitted only when its effective gid at
  // connect is this group's. Looked up once, when the listener is made; a group that does not
  // exist then admits nobody.
  std::string clientGroup = PELIO_CLIENT_GROUP;
  // Limits are kept per user as well as in all, the user being the uid the kernel recorded at
  // connect (root is a user like any other), so one user's connections cannot take another's slots.
  // Connections served at once (in admission or admitted), in all and of one user. While all are
  // taken, a user waiting with fewer connections than the user holding the most (less one) has
  // that user's longest-idle connection closed to make room, and waiting connections start in
  // order of how few their users hold: a user with none is served first.
  std::size_t maxConnections = 256;
  std::size_t maxConnectionsPerUser = 64;
  // Of those, connections still in admission or before the nonce echo, in all and of one user.
  std::size_t maxPendingAdmissions = 16;
  std::size_t maxPendingAdmissionsPerUser = 4;
  // Accepted connections that wait for a slot above, in all: once that many wait, the listener
  // stops accepting and new connections wait in the listen backlog.
  std::size_t maxWaitingConnections = 512;
  // Waiting connections of one user; a connection of that user past it is closed at once.
  std::size_t maxWaitingConnectionsPerUser = 64;
  // Requests of one connection whose reply has not yet been written to its socket; a connection at
  // it is not read until a reply goes out.
  std::size_t maxRequestsInFlight = 16;
  // Largest request frame (the length field) a peer may send.
  std::uint32_t maxRequestFrameBytes = kMaxRequestFrameBytes;
  // Reply bytes queued for one connection, and for all the connections of one user, that their
  // peers are slow to read. Nothing is cut for its size: a reply sender tells whether its connection
  // and user are below both (ReplySender::hasRoom), and large replies are made only while they are,
  // so a user's queued replies stay within the user's budget plus one reply.
  std::size_t maxOutboundBytes = 32u * 1024u * 1024u;
  std::size_t maxOutboundBytesPerUser = 64u * 1024u * 1024u;
  // A connection with reply bytes waiting whose peer takes none of them for this long is closed.
  std::chrono::milliseconds sendProgressTimeout{30'000};
  // An admitted connection with nothing in flight (no request unanswered, no reply byte unsent)
  // for this long is closed; clients reconnect.
  std::chrono::milliseconds idleTimeout{60'000};
  // Time from the start of admission to the nonce echo; past it the connection is closed.
  std::chrono::milliseconds handshakeTimeout{5000};
  // Threads of ended connections kept waiting for the next connection, and for how long each
  // waits before it ends: a client that connects again soon is served without a new thread. None,
  // or no time, ends every connection's thread with its connection.
  std::size_t idleConnectionThreads = 4;
  std::chrono::milliseconds idleConnectionThreadLifetime{2000};
};

// A listener on the given socket with the given limits. Fails on a socket that is not a listening
// Unix stream socket, a path that cannot be bound safely, or a socket option the kernel refuses.
Result<std::unique_ptr<Listener>> makeListener(const EndpointOptions& options);

// The listener of the named service: the socket handed over by socket activation if there is one,
// else a Unix socket bound at "/run/" + machService + "/socket". None when neither can be had.
std::unique_ptr<Listener> makeListener(std::string_view machService);

// Tells the service manager the service is ready to serve; a no-op when not started by one.
void notifyServiceReady();

}  // namespace pelio::platform
