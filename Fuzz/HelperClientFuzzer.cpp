// Fuzzes the client library's reading of what the helper sends: the challenge, the replies and
// their matching to requests, with the fuzzer playing the helper on a Unix socket.
//
// Input layout: byte 0's low three bits are how many requests the client makes once connected (0-7),
// bit 3 sends the whole stream at once instead of holding the replies until the requests have
// come; the next bytes name the requests, one each (their value modulo 6, in the order of the
// protocol's requests); then one byte (low three bits, plus one) says how many chunk-size bytes
// follow; the rest is the stream the helper sends. Its first frame (as far as its length says)
// goes first; the rest once the client has answered and sent its requests, a chunk at a time, and
// then the helper closes its end.
//
// Checked besides crashes: connect answers the challenge with its nonce; every request's callback
// runs exactly once; a request that succeeds got a reply of its kind and id that the stream holds,
// with the value the reply carries; the client sends only the echo and its requests.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FuzzCheck.h"
#include "PelioClient/HelperClient.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/Requests.h"
#include "PelioShared/WireProtocol.h"
#include "Support/TempDir.h"
#include "Support/UnixSocket.h"

namespace {

using pelio::Frame;
using pelio::FrameType;
using pelio::fuzz::check;
using pelio::platform::UniqueFd;

// Only a guard against a hang, which is a finding.
constexpr int kDeadlineMs = 20'000;

// The stand-in helper's listening socket, for the whole run.
struct Listening {
  pelio::testing::TempDir dir{"pelio-client-fuzz"};
  std::string path = dir.file("socket");
  UniqueFd fd{pelio::testing::listenUnixSocket(path, 16)};
};

Listening& listening() {
  static Listening instance;
  return instance;
}

// The frames of the stream as a plain reading finds them, up to the first malformed length.
std::vector<Frame> framesOf(std::string_view stream) {
  pelio::FrameDecoder decoder(pelio::kMaxReplyFrameBytes);
  decoder.feed(stream);
  std::vector<Frame> frames;
  while (auto frame = decoder.next()) frames.push_back(std::move(*frame));
  return frames;
}

// How many bytes of the stream its first frame takes; none when the stream ends before it does.
std::optional<std::size_t> firstFrameBytes(std::string_view stream) {
  if (stream.size() < pelio::kFrameLengthBytes) return std::nullopt;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < pelio::kFrameLengthBytes; ++i) length = (length << 8) | static_cast<std::uint8_t>(stream[i]);
  if (stream.size() < pelio::kFrameLengthBytes + length) return std::nullopt;
  return static_cast<std::size_t>(pelio::kFrameLengthBytes + length);
}

// One request of the client and what its callback was given.
struct Outcome {
  std::size_t kind = 0;  // index in the protocol's requests
  std::atomic<int> calls{0};
  bool ok = false;
  Frame reply;  // what a reply of the value given would be (id left 0)
};

// The helper's side of one connection: sends the stream's first frame, reads the client's echo and
// requests, sends the rest (or all at once when eager) and closes its end; then reads what else
// comes until the client closes.
class HelperSide {
 public:
  std::vector<Frame> received;

  void run(std::string_view first, bool complete, std::string_view rest, const std::vector<std::size_t>& sizes,
           std::size_t requests, bool eager) {
    pollfd ready{listening().fd.get(), POLLIN, 0};
    check(::poll(&ready, 1, kDeadlineMs) == 1, "the client connects");
    UniqueFd peer(::accept4(listening().fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    check(static_cast<bool>(peer), "accept");
    fd_ = peer.get();
    sendChunked(first, sizes);
    if (eager) sendChunked(rest, sizes);
    // A challenge cut short: the helper closes rather than let the client wait out its handshake.
    if (!complete) ::shutdown(fd_, SHUT_WR);
    // The echo and the requests, unless the client gave up first.
    while (received.size() < 1 + requests && readFrame()) {
    }
    if (!eager) sendChunked(rest, sizes);
    ::shutdown(fd_, SHUT_WR);
    while (readFrame()) {
    }
  }

  // The connections the client opens after the first (it connects anew once the helper has closed
  // one, and sends a snapshot or version again): each is admitted and every request on it gets
  // the reply of again(), until the client closes it; until stop (an eventfd) is signalled.
  void serveReconnections(int stop) {
    for (;;) {
      pollfd ready[2] = {{listening().fd.get(), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(ready, 2, -1) <= 0) continue;
      if (ready[1].revents != 0) return;
      UniqueFd peer(::accept4(listening().fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      ++reconnections;
      fd_ = peer.get();
      decoder_ = pelio::FrameDecoder(pelio::kMaxRequestFrameBytes);
      const std::string nonce(pelio::kNonceBytes, 'n');
      if (!pelio::testing::sendAll(fd_, pelio::encodeFrame(pelio::makeChallenge(nonce)))) continue;
      std::vector<Frame> frames;
      while (readFrame(frames)) {
        if (frames.size() == 1) {
          check(frames[0] == pelio::makeChallengeResponse(nonce), "the client answers a new challenge with its nonce");
          continue;
        }
        auto request = pelio::decodeRequest(frames.back());
        check(request.ok(), "the client sends only requests");
        Frame reply = again(request->index());
        reply.requestId = frames.back().requestId;
        pelio::testing::sendAll(fd_, pelio::encodeFrame(reply));
      }
    }
  }

  // What a connection after the first answers a request of the given kind (id left 0).
  static Frame again(std::size_t kind) {
    switch (pelio::kRequests[kind].reply) {
      case FrameType::snapshotReply: return pelio::makeSnapshotReply(0, std::string("[\"again\"]"));
      case FrameType::versionReply: return pelio::makeVersionReply(0, "again");
      default: return pelio::makeCodeReply(0, 7);
    }
  }

  std::size_t reconnections = 0;

 private:
  void sendChunked(std::string_view bytes, const std::vector<std::size_t>& sizes) {
    for (std::size_t offset = 0, turn = 0; offset < bytes.size(); ++turn) {
      std::size_t chunk = std::min(sizes[turn % sizes.size()], bytes.size() - offset);
      // The client may have closed already; the rest goes nowhere.
      if (!pelio::testing::sendAll(fd_, bytes.substr(offset, chunk))) return;
      offset += chunk;
    }
  }

  // One more frame from the client into into (received by default); false once it closed.
  bool readFrame() { return readFrame(received); }
  bool readFrame(std::vector<Frame>& into) {
    for (;;) {
      if (auto frame = decoder_.next()) {
        into.push_back(std::move(*frame));
        return true;
      }
      check(!decoder_.failed(), "the client sends well-formed frames");
      pollfd ready{fd_, POLLIN, 0};
      int n = ::poll(&ready, 1, kDeadlineMs);
      if (n < 0 && errno == EINTR) continue;
      check(n == 1, "the client sends or closes in time");
      char buffer[4096];
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }

  int fd_ = -1;
  pelio::FrameDecoder decoder_{pelio::kMaxRequestFrameBytes};
};

void makeRequest(pelio::HelperClient& client, Outcome& outcome) {
  auto once = [&outcome] { check(outcome.calls.fetch_add(1) == 0, "each callback runs exactly once"); };
  auto code = [&outcome, once](pelio::Result<pelio::ReplyCode> result) {
    once();
    outcome.ok = result.ok();
    if (result) outcome.reply = pelio::makeCodeReply(0, *result);
  };
  switch (outcome.kind) {
    case 0:
      client.sampleProcesses([&outcome, once](pelio::Result<std::optional<std::string>> result) {
        once();
        outcome.ok = result.ok();
        if (result) outcome.reply = pelio::makeSnapshotReply(0, *result);
      });
      break;
    case 1: client.sendSignal(pelio::WireSignal::terminate, 4242, code); break;
    case 2: client.setPriority(5, 4242, code); break;
    case 3: client.setLaunchDaemon(std::string("com.example.pelio.agent"), true, code); break;
    case 4: client.flushDNS(code); break;
    default:
      client.version([&outcome, once](pelio::Result<std::string> result) {
        once();
        outcome.ok = result.ok();
        if (result) outcome.reply = pelio::makeVersionReply(0, *result);
      });
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t requests = data[0] & 0x07;
  const bool eager = (data[0] & 0x08) != 0;
  if (size < 2 + requests) return 0;
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (std::size_t i = 0; i < requests; ++i) {
    outcomes.push_back(std::make_unique<Outcome>());
    outcomes.back()->kind = data[1 + i] % pelio::kRequests.size();
  }
  const std::size_t chunkCount = (data[1 + requests] & 0x07) + 1;
  const std::size_t at = 2 + requests;
  if (size < at + chunkCount) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < chunkCount; ++i) sizes.push_back(data[at + i] + 1u);
  const std::string_view stream(reinterpret_cast<const char*>(data + at + chunkCount), size - at - chunkCount);
  const auto firstFrame = firstFrameBytes(stream);
  const std::size_t firstBytes = firstFrame.value_or(stream.size());

  check(static_cast<bool>(listening().fd), "the stand-in helper's socket");
  HelperSide helper;
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  check(static_cast<bool>(stop), "eventfd");
  std::promise<void> firstDone;
  std::thread served([&] {
    helper.run(stream.substr(0, firstBytes), firstFrame.has_value(), stream.substr(firstBytes), sizes, requests, eager);
    firstDone.set_value();
    helper.serveReconnections(stop.get());
  });
  pelio::ConnectOptions options;
  options.socketPath = listening().path;
  options.handshakeTimeout = std::chrono::milliseconds(kDeadlineMs / 2);
  auto connected = pelio::HelperClient::connect(options);
  if (connected) {
    for (auto& outcome : outcomes) makeRequest(**connected, *outcome);
  }
  // The first connection has ended on both sides; what the client does next (connect anew, send
  // a request again) is served by serveReconnections until the client is gone, when every callback
  // has run and it opens no more connections.
  firstDone.get_future().wait();
  if (connected) connected->reset();
  const std::uint64_t one = 1;
  check(::write(stop.get(), &one, sizeof one) == sizeof one, "signal the stand-in helper to stop");
  served.join();

  const std::vector<Frame> sent = framesOf(stream);
  if (connected) {
    check(!sent.empty() && sent[0].type == FrameType::challenge, "connect needs a challenge");
    auto nonce = pelio::parseNonce(sent[0].payload);
    check(nonce.ok() && sent[0].requestId == 0, "connect needs a well-formed challenge");
    check(!helper.received.empty() && helper.received[0] == pelio::makeChallengeResponse(*nonce),
          "the client answers the challenge with its nonce");
  }
  // The client sends nothing but the echo and one frame per request made.
  if (!helper.received.empty()) {
    check(helper.received.size() <= 1 + requests, "the client sends only its requests");
    for (std::size_t i = 1; i < helper.received.size(); ++i) {
      check(pelio::decodeRequest(helper.received[i]).ok(), "the client sends only requests");
    }
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& outcome = *outcomes[i];
    if (!connected) break;
    check(outcome.calls.load() == 1, "every request's callback runs exactly once");
    // The client numbers its requests from 1 on a connection, in the order they are made. (A
    // helper that sends all at once may answer a request before its frame has gone; the client
    // then fails the connection and the frame never leaves, so the frames received can be fewer.)
    if (i + 1 < helper.received.size()) check(helper.received[i + 1].requestId == i + 1, "requests are numbered from 1");
    if (!outcome.ok) continue;
    Frame expected = outcome.reply;
    if (expected == HelperSide::again(outcome.kind)) {
      check(helper.reconnections > 0, "a reply from a later connection came on one");
      continue;
    }
    expected.requestId = i + 1;
    check(std::find(sent.begin(), sent.end(), expected) != sent.end(),
          "a request that succeeds was given the value of a reply of its kind and id in the stream");
  }
  return 0;
}
