// One admitted client's connection: admission by signature, then framed delivery of its requests and
// replies on a thread of its own, with a writer for what the socket does not take at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "Admission.h"
#include "EndpointCore.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/WireProtocol.h"
#include "WorkerThreads.h"

namespace pelio::platform::endpoint {

class UnixConnection final : public Connection, public std::enable_shared_from_this<UnixConnection> {
 public:
  UnixConnection(std::shared_ptr<EndpointCore> core, UniqueFd fd, std::uint32_t uid)
      : core_(std::move(core)), fd_(std::move(fd)), uid_(uid) {}

  void setCodeSigningRequirement(std::string_view requirement) override {
    requirement_ = std::string(requirement);
    hasRequirement_ = true;
  }

  void setRequestSink(RequestSink* sink) override { sink_ = sink; }

  // Takes effect once the delegate has answered yes: the listener then starts the connection
  // when its user has a slot.
  void resume() override { resumed_ = true; }

  bool resumed() const { return resumed_; }

  // Gives the connection its user's shared budget, the threads its writer may run on (the
  // listener's, which outlive every connection that is not closed) and starts its handshake time;
  // before serve().
  void prepare(std::shared_ptr<UserFlow> flow, WorkerThreads* workers);

  // Admission, then delivery, on the calling thread (the connection's own) until the connection
  // ends; then gives back its slots and leaves itself to be joined.
  void serve();

  // Ends the connection from any thread: the reader and writer wake up and stop; replies still to
  // come are dropped.
  void close();

  // False once the connection has ended: a reply would reach nobody.
  bool open();

  // Closes the connection from any thread, leaving an entry that says why once it has ended.
  void cut(std::string reason);

  // The uid the kernel recorded at connect.
  std::uint32_t uid() const { return uid_; }

  // Since when the admitted connection has had nothing in flight: no request unanswered and no
  // reply byte unsent; none while it is busy, before admission or once it has ended.
  std::optional<Clock::time_point> idleSince();

  // How readily the connection is closed to make room: idle ones first (false), then by when they
  // were last busy; none before admission or once it has ended.
  std::optional<std::pair<bool, Clock::time_point>> evictionRank();

  // True while the connection and its user are below their reply budgets.
  bool hasRoom();

 private:
  // The port of one request's reply: sends one frame at most, however often it is called, and
  // nothing once the connection has gone (it holds the connection only weakly). One dropped unsent
  // by every holder still answers, with what says the request failed, so the peer is never left
  // waiting and the request's slot in flight is given back.
  class ConnectionReply final : public ReplyPort {
   public:
    ConnectionReply(std::weak_ptr<UnixConnection> connection, FrameType request, std::uint64_t id)
        : connection_(std::move(connection)), request_(request), id_(id) {}
    ~ConnectionReply() override;
    // True while the reply could still reach the peer.
    bool wanted() override;
    bool hasRoom() override;

   private:
    void deliver(std::string head, std::string body) override;

    std::weak_ptr<UnixConnection> connection_;
    FrameType request_;
    std::uint64_t id_;
  };

  void closeLocked();
  // Under mutex_: closes with the reason kept for the entry (the first one only).
  void cutLocked(std::string reason);
  // Tells the delegate of a cut once the connection has ended.
  void reportCut();
  // Waits until the socket takes bytes again, up to the progress timeout; false when it does not.
  bool awaitWritable(int fd);
  void run();
  static bool fillRandom(std::string& bytes);
  // Waits until fewer requests than the cap await their reply, then counts one more; false when
  // the connection ends meanwhile. Nothing more is read from the peer while it waits, so a peer
  // that sends faster than it reads fills its own socket, not the helper's memory.
  bool awaitRoom();
  // Under mutex_: replies that have been handed to the socket.
  void repliesWentOut(std::size_t count);
  // Reads one chunk into the decoder; false when the connection must end (closed, timed out,
  // error, or a chunk that did not come from the admitted peer).
  bool readChunk(FrameDecoder& decoder, std::span<char> buffer, bool handshake);
  // Hands one request to the session; false for a frame that ends the connection.
  bool dispatch(Frame frame);
  // The sink's session for the admitted peer; false when the sink fails.
  bool openSession();
  // Tells the delegate why the connection is closed unadmitted.
  void refuse(std::string reason);
  // Writes a frame, head then body, under the connection's lock without ever blocking on the
  // socket: what the socket takes at once goes straight out, the rest is queued for the writer,
  // body in its own buffer. A peer, or a user, that lets more than its outbound budget pile up has
  // this connection cut off.
  void enqueue(std::string head, std::string body, bool isReply);
  void writeLoop();

  std::shared_ptr<EndpointCore> core_;
  std::mutex mutex_;  // guards fd_'s lifetime and what follows up to writerDone_
  std::condition_variable wake_;  // the writer's: something to send, or closed
  std::condition_variable room_;  // the reader's: a request's reply went out, or closed
  UniqueFd fd_;
  std::deque<std::string> outbound_;  // frames' pieces, in order
  std::size_t outboundOffset_ = 0;    // bytes of outbound_.front() already sent
  std::size_t queuedBytes_ = 0;    // outbound_ and the batch the writer is sending; in flow_ too
  std::size_t queuedReplies_ = 0;  // replies in outbound_
  std::size_t inFlight_ = 0;       // requests delivered whose reply has not gone out
  bool closed_ = false;
  bool admitted_ = false;       // through the handshake
  Clock::time_point lastBusy_;  // when something was last in flight
  std::string cutReason_;       // why the helper closed it; empty when the peer did, or not closed
  // The writer runs on one of the listener's threads, started by enqueue once something waits;
  // serve() waits for it to end once the connection is closed.
  bool writing_ = false;
  std::condition_variable writerDone_;
  WorkerThreads* workers_ = nullptr;

  // Set during admission on the accepting thread, read by the connection's thread after resume.
  const std::uint32_t uid_;
  std::string requirement_;
  bool hasRequirement_ = false;
  RequestSink* sink_ = nullptr;
  bool resumed_ = false;
  std::unique_ptr<RequestSession> session_;  // the connection's thread only
  std::shared_ptr<UserFlow> flow_;
  Clock::time_point deadline_;

  bool pendingCounted_ = true;  // under core_->mutex
  AdmittedPeer peer_;
  // Of the admitted peer, read before its challenge, for its session.
  std::uint64_t startTime_ = 0;
  std::string executable_;
  std::uint32_t realGid_ = 0;
  std::vector<std::uint32_t> groups_;
  ProcMountOptions procMount_;
};

}  // namespace pelio::platform::endpoint
