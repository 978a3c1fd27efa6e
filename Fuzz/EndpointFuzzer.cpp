// Fuzzes an admitted peer's side of a connection: the endpoint's handshake and request loop, the
// sender check of every chunk, the request decoder and the request pipeline behind them.
//
// Each input runs one connection of the endpoint (UnixConnection) over a Unix socket pair, served
// on a thread of its own as the listener serves it, with the fuzzer as the peer. Admission is a
// stand-in that admits this process (signatures have their own target); everything after it is the
// helper's own code: the challenge, the nonce's echo, the chunked reads with the peer's credentials
// and pidfd, the frame decoder, the request pipeline with its policy, authority questions and audit
// trail, and the Helper over recording fakes.
//
// Input layout: byte 0 says how the peer answers the challenge (bits 0-1: 0 and 1 echo the nonce,
// 2 sends no echo, 3 a wrong one), whether one chunk carries a descriptor (bit 2) or credentials
// that are not the peer's (bit 3), which user the policy takes the peer for (bits 4-5) and which
// questions the authority allows (bits 6-7); byte 1 picks the chunk that carries the descriptor or
// the false credentials, and with a descriptor its bit 7 leaves SO_PASSRIGHTS unset (as on kernels
// without it, where the descriptor arrives); its bit 6 makes the false credentials claim another
// pid rather than another uid, and with neither a descriptor nor false credentials it pins the
// pidfd of another process at admission (the admitted process gone, another in its place); byte 2 how many chunk-size bytes follow (low three bits, plus one); the
// rest is the byte stream sent after the echo, a chunk at a time.
//
// Checked besides crashes: every request decoded from the stream encodes back to its frame; with
// nothing foul in the stream, every request before the first frame that is not one gets exactly one
// reply, of its kind, and nothing else comes; with something foul, no more than that; a chunk with a
// descriptor or another sender's credentials ends the connection before any request of it or after
// it is acted on; and nothing is done (no signal, priority or tool) that decide refused.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Fakes/FakeAuthority.h"
#include "Fakes/FakeProcessSource.h"
#include "Fakes/RecordingAuditLog.h"
#include "Fakes/RecordingSystemCalls.h"
#include "Fakes/RecordingToolRunner.h"
#include "FuzzCheck.h"
#include "PelioHelper/Helper.h"
#include "PelioHelper/RequestPipeline.h"
#include "PelioHelper/RequestPolicy.h"
#include "PelioPlatform/ToolTable.h"
#include "PelioPlatform/linux/EndpointCore.h"
#include "PelioPlatform/linux/PeerSocket.h"
#include "PelioPlatform/linux/UnixConnection.h"
#include "PelioPlatform/linux/WorkerThreads.h"
#include "PelioShared/Requests.h"
#include "PelioShared/WireProtocol.h"

namespace {

using pelio::Frame;
using pelio::FrameDecoder;
using pelio::FrameType;
using pelio::RecordingSystemCalls;
using pelio::Request;
using pelio::fuzz::check;
using pelio::platform::UniqueFd;
namespace platform = pelio::platform;
namespace endpoint = pelio::platform::endpoint;

constexpr std::int32_t kHelperPid = 777;
constexpr std::uint32_t kUser = 4242;
constexpr std::uint32_t kOther = 5151;
constexpr std::int32_t kOwnPid = 1001;    // kUser's
constexpr std::int32_t kSavedPid = 1002;  // real uid kOther, saved uid kUser
constexpr std::int32_t kOtherPid = 1003;  // kOther's
constexpr std::int32_t kNicePid = 1005;   // kUser's at nice 5
constexpr std::int32_t kGonePid = 1006;   // no such process
// Every other pid is root's at nice 0, as RecordingSystemCalls answers.

// Only a guard against a hang, which is a finding.
constexpr auto kDeadline = std::chrono::seconds(10);

// What decide is told of pid's process: the same table the recording system calls answer from.
std::optional<pelio::TargetFacts> targetFacts(std::int32_t pid) {
  pelio::TargetFacts target;
  if (pid == kHelperPid) {
    target.isHelper = true;
    return target;
  }
  if (pid == kGonePid) {
    target.lookupError = ESRCH;
    return target;
  }
  platform::ProcessFacts known;
  switch (pid) {
    case kOwnPid: known = RecordingSystemCalls::facts(kUser, kUser, kUser); break;
    case kSavedPid: known = RecordingSystemCalls::facts(kOther, kOther, kUser); break;
    case kOtherPid: known = RecordingSystemCalls::facts(kOther, kOther, kOther); break;
    case kNicePid: known = RecordingSystemCalls::facts(kUser, kUser, kUser, 5); break;
    default: known = RecordingSystemCalls::facts(0, 0, 0); break;
  }
  target.realUid = known.realUid;
  target.effectiveUid = known.effectiveUid;
  target.savedUid = known.savedUid;
  target.highestNice = known.highestNice;
  target.name = known.name;
  return target;
}

// The pipeline's sessions, with the policy taking the peer for the given user: the endpoint checks
// the real sender, which is always this process.
class AsUser final : public platform::RequestSink {
 public:
  AsUser(platform::RequestSink& inner, std::uint32_t uid) : inner_(inner), uid_(uid) {}
  std::unique_ptr<platform::RequestSession> openSession(const platform::ConnectionPeer& peer) override {
    platform::ConnectionPeer asked = peer;
    asked.credentials.uid = uid_;
    return inner_.openSession(asked);
  }

 private:
  platform::RequestSink& inner_;
  std::uint32_t uid_;
};

// The helper side of one input: the Helper over fakes and the pipeline in front of it.
struct HelperSide {
  pelio::RecordingSystemCalls* calls = nullptr;
  pelio::RecordingToolRunner* runner = nullptr;
  pelio::FakeAuthority authority;
  pelio::RecordingAuditLog audit;
  std::unique_ptr<pelio::Helper> helper;
  std::unique_ptr<pelio::RequestPipeline> pipeline;

  explicit HelperSide(std::uint8_t allowed) {
    auto systemCalls = std::make_unique<pelio::RecordingSystemCalls>();
    auto toolRunner = std::make_unique<pelio::RecordingToolRunner>();
    calls = systemCalls.get();
    runner = toolRunner.get();
    calls->setProcessId(kHelperPid);
    calls->setProcess(kOwnPid, RecordingSystemCalls::facts(kUser, kUser, kUser));
    calls->setProcess(kSavedPid, RecordingSystemCalls::facts(kOther, kOther, kUser));
    calls->setProcess(kOtherPid, RecordingSystemCalls::facts(kOther, kOther, kOther));
    calls->setProcess(kNicePid, RecordingSystemCalls::facts(kUser, kUser, kUser, 5));
    calls->setAbsent(kGonePid);
    helper = std::make_unique<pelio::Helper>(pelio::Helper::Dependencies{
        std::make_unique<pelio::FakeProcessSource>(), std::move(systemCalls), std::move(toolRunner),
        platform::linuxToolTable()});
    if (allowed & 1) authority.answer(pelio::kSignalAction, platform::AuthorizationDecision::allowed);
    if (allowed & 1) authority.answer(pelio::kPriorityAction, platform::AuthorizationDecision::allowed);
    if (allowed & 2) authority.answer(pelio::kDaemonAction, platform::AuthorizationDecision::allowed);
    if (allowed & 2) authority.answer(pelio::kFlushDNSAction, platform::AuthorizationDecision::allowed);
    if (allowed == 3) authority.answer(pelio::kSnapshotAllAction, platform::AuthorizationDecision::allowed);
    pipeline = std::make_unique<pelio::RequestPipeline>(*helper, helper->systemCalls(), &authority, &audit);
  }
};

// True when decide lets this request be done by this user, given what the authority answers.
bool allowed(const Request& request, std::uint32_t uid, std::uint8_t allowedQuestions) {
  std::optional<pelio::TargetFacts> target;
  if (auto pid = pelio::targetOf(request)) target = targetFacts(*pid);
  auto decision = pelio::decide(pelio::PolicyPeer{uid}, request, target);
  if (std::holds_alternative<pelio::Act>(decision)) return true;
  if (const auto* ask = std::get_if<pelio::Ask>(&decision)) {
    if (ask->action == pelio::kSignalAction || ask->action == pelio::kPriorityAction) return allowedQuestions & 1;
    if (ask->action == pelio::kDaemonAction || ask->action == pelio::kFlushDNSAction) return allowedQuestions & 2;
    return allowedQuestions == 3;
  }
  return false;
}

struct Sent {
  Request request;
  std::uint64_t id;
  std::size_t chunk;  // the chunk that completed its frame
};

// The requests of the stream up to the first frame that is not one, with the chunk that completes
// each; foul is set when such a frame, or a malformed length, ends the stream.
struct Expected {
  std::vector<Sent> requests;
  bool foul = false;
};

Expected requestsIn(std::string_view stream, const std::vector<std::size_t>& chunkEnds) {
  Expected expected;
  FrameDecoder decoder(pelio::kMaxRequestFrameBytes);
  std::size_t begin = 0;
  for (std::size_t chunk = 0; chunk < chunkEnds.size(); ++chunk) {
    decoder.feed(stream.substr(begin, chunkEnds[chunk] - begin));
    begin = chunkEnds[chunk];
    while (auto frame = decoder.next()) {
      auto request = pelio::decodeRequest(*frame);
      if (!request) {
        expected.foul = true;
        return expected;
      }
      check(pelio::encodeRequest(frame->requestId, *request) == *frame, "a decoded request encodes to its frame");
      expected.requests.push_back(Sent{std::move(*request), frame->requestId, chunk});
    }
    if (decoder.failed()) {
      expected.foul = true;
      return expected;
    }
  }
  return expected;
}

// The peer's end: reads frames from the helper until a deadline.
class PeerEnd {
 public:
  explicit PeerEnd(int fd) : fd_(fd) {}

  // The next frame; none once the helper closed its end.
  std::optional<Frame> next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto frame = decoder_.next()) return frame;
      check(!decoder_.failed(), "the helper sends well-formed frames");
      if (closed_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      check(left.count() > 0, "the helper answers or closes in time");
      pollfd ready{fd_, POLLIN, 0};
      int n = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      check(n >= 0, "poll");
      if (n == 0) continue;
      readSome();
    }
  }

  // Whatever has arrived, without waiting.
  void drain(std::vector<Frame>& into) {
    for (;;) {
      while (auto frame = decoder_.next()) into.push_back(std::move(*frame));
      check(!decoder_.failed(), "the helper sends well-formed frames");
      if (closed_) return;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) return;
      readSome();
    }
  }

 private:
  void readSome() {
    char buffer[65536];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      closed_ = true;
      return;
    }
    decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
  }

  int fd_;
  FrameDecoder decoder_{pelio::kMaxReplyFrameBytes};
  bool closed_ = false;
};

// Sends one chunk, with a descriptor or with credentials not the peer's when asked. False when the
// kernel refuses such a chunk at the sender (a kernel that refuses descriptors on this socket).
bool sendChunk(int fd, std::string_view bytes, bool withDescriptor, bool falseCredentials, bool claimPid = false) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))]{};
  if (withDescriptor || falseCredentials) {
    message.msg_control = control;
    message.msg_controllen = withDescriptor ? CMSG_SPACE(sizeof(int)) : CMSG_SPACE(sizeof(ucred));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (withDescriptor) {
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      int passed = fd;
      std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
    } else {
      // Root may claim another uid or pid; the kernel passes it on as this chunk's sender.
      ucred claimed{claimPid ? 1 : ::getpid(), claimPid ? ::getuid() : 65534, ::getgid()};
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_CREDENTIALS;
      header->cmsg_len = CMSG_LEN(sizeof(ucred));
      std::memcpy(CMSG_DATA(header), &claimed, sizeof claimed);
    }
  }
  while (message.msg_iov->iov_len > 0) {
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (withDescriptor || falseCredentials)) return false;
    // The helper may have closed its end already (a cut): the rest of the stream goes nowhere.
    if (sent < 0) return true;
    piece.iov_base = static_cast<char*>(piece.iov_base) + sent;
    piece.iov_len -= static_cast<std::size_t>(sent);
    message.msg_control = nullptr;
    message.msg_controllen = 0;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t echo = data[0] & 0x03;
  const bool descriptor = (data[0] & 0x04) != 0;
  const bool falseCredentials = !descriptor && (data[0] & 0x08) != 0;
  const bool claimPid = falseCredentials && (data[1] & 0x40) != 0;
  const bool stalePidfd = !descriptor && !falseCredentials && (data[1] & 0x40) != 0;
  static constexpr std::uint32_t kUsers[] = {0, kUser, kOther, 4343};
  const std::uint32_t policyUid = kUsers[(data[0] >> 4) & 0x03];
  const std::uint8_t allowedQuestions = (data[0] >> 6) & 0x03;
  const std::size_t foulChunkPick = data[1];
  const std::size_t chunkCount = (data[2] & 0x07) + 1;
  if (size < 3 + chunkCount) return 0;
  const std::uint8_t* chunkSizes = data + 3;
  const std::string_view stream(reinterpret_cast<const char*>(data + 3 + chunkCount), size - 3 - chunkCount);

  // The stream's chunks: sizes 1..256 from the input, in turn.
  std::vector<std::size_t> chunkEnds;
  for (std::size_t offset = 0, turn = 0; offset < stream.size(); ++turn) {
    offset += std::min<std::size_t>(chunkSizes[turn % chunkCount] + 1u, stream.size() - offset);
    chunkEnds.push_back(offset);
  }
  const bool foulChunk = (descriptor || falseCredentials) && !chunkEnds.empty();
  const std::size_t foulIndex = foulChunk ? foulChunkPick % chunkEnds.size() : chunkEnds.size();
  const bool echoed = echo <= 1 && !stalePidfd;
  const Expected expected = requestsIn(stream, chunkEnds);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  UniqueFd helperEnd(fds[0]);
  UniqueFd peerEnd(fds[1]);
  // As the listener sets up every connection it takes.
  check(platform::setSocketOption(helperEnd.get(), SOL_SOCKET, SO_PASSCRED, 1).ok(), "SO_PASSCRED");
  check(platform::setSocketOption(helperEnd.get(), SOL_SOCKET, platform::kSoPassPidfd, 1).ok(), "SO_PASSPIDFD");
  // Kernels without SO_PASSRIGHTS deliver descriptors, and the sender check must refuse them: with
  // bit 7 of byte 1 the socket is left as on those kernels.
  if (!(descriptor && (data[1] & 0x80))) {
    check(platform::setSocketOption(helperEnd.get(), SOL_SOCKET, platform::kSoPassRights, 0, true).ok(), "SO_PASSRIGHTS");
  }

  HelperSide side(allowedQuestions);
  AsUser sink(*side.pipeline, policyUid);
  int doorbell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  check(doorbell >= 0, "eventfd");
  platform::EndpointOptions options;
  auto core = std::make_shared<endpoint::EndpointCore>(options, std::string(), UniqueFd(doorbell));
  core->admit = [stalePidfd](int, const platform::AdmissionRules&,
                             platform::SignatureCache&) -> pelio::Result<platform::AdmittedPeer> {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, stalePidfd ? 1 : ::getpid(), 0));
    check(pidfd >= 0, "pidfd_open of this process");
    return platform::AdmittedPeer{platform::PeerCredentials{::getpid(), ::getuid(), ::getgid()}, UniqueFd(pidfd), UniqueFd()};
  };
  const std::uint32_t uid = ::getuid();
  // As the listener's, where a writer runs when the socket does not take a reply whole; made before
  // the connection so that it outlives it and waits for its writer.
  platform::WorkerThreads writers(0, std::chrono::seconds(0));
  auto connection = std::make_shared<endpoint::UnixConnection>(core, std::move(helperEnd), uid);
  connection->setCodeSigningRequirement("anchor trusted");
  connection->setRequestSink(&sink);
  connection->resume();
  {
    std::lock_guard lock(core->mutex);
    ++core->open;
    ++core->pending;
    auto& slots = core->users[uid];
    ++slots.open;
    ++slots.pending;
    connection->prepare(slots.flow, &writers);
  }
  std::thread served([connection] { connection->serve(); });

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  PeerEnd reader(peerEnd.get());
  auto challenge = reader.next(deadline);
  // A peer whose pinned process is not the one at its pid is refused before its challenge, or
  // never served after it.
  check(challenge || stalePidfd, "an admitted peer is challenged");
  if (challenge) {
    check(challenge->type == FrameType::challenge && challenge->requestId == 0 &&
              challenge->payload.size() == pelio::kNonceBytes,
          "an admitted peer is challenged first");
  }
  std::string nonce = challenge ? challenge->payload : std::string(pelio::kNonceBytes, '\0');
  if (echo == 3) nonce[0] = static_cast<char>(nonce[0] ^ 0x01);
  if (echo != 2) check(sendChunk(peerEnd.get(), pelio::encodeFrame(pelio::makeChallengeResponse(nonce)), false, false), "echo");

  std::vector<Frame> replies;
  for (std::size_t chunk = 0, begin = 0; chunk < chunkEnds.size(); begin = chunkEnds[chunk], ++chunk) {
    const bool foul = chunk == foulIndex;
    if (!sendChunk(peerEnd.get(), stream.substr(begin, chunkEnds[chunk] - begin), foul && descriptor,
                   foul && falseCredentials, claimPid)) {
      break;  // a kernel that refuses descriptors here: the stream ends
    }
    reader.drain(replies);
  }

  // Requests the helper may answer: those completed before the foul chunk, up to the first frame
  // that is not a request; none without the echo.
  std::vector<const Sent*> answerable;
  if (echoed) {
    for (const Sent& sent : expected.requests) {
      if (sent.chunk >= foulIndex) break;
      answerable.push_back(&sent);
    }
  }
  const bool clean = echoed && !expected.foul && !foulChunk;
  // A clean stream gets every reply before the peer closes its end; otherwise the helper ends the
  // connection itself and may drop replies still to come.
  if (clean) {
    while (replies.size() < answerable.size()) {
      auto frame = reader.next(deadline);
      check(frame.has_value(), "the helper keeps a clean connection open until every request is answered");
      replies.push_back(std::move(*frame));
    }
  }
  ::shutdown(peerEnd.get(), SHUT_WR);
  while (auto frame = reader.next(deadline)) replies.push_back(std::move(*frame));
  served.join();

  // Each reply answers one request of the stream that may be answered, of its kind, and no request
  // gets two.
  std::multimap<std::uint64_t, FrameType> open;
  for (const Sent* sent : answerable) open.emplace(sent->id, pelio::requestInfo(sent->request).reply);
  for (const Frame& reply : replies) {
    auto range = open.equal_range(reply.requestId);
    auto match = std::find_if(range.first, range.second, [&](const auto& entry) { return entry.second == reply.type; });
    check(match != range.second, "every reply answers a request of its kind that had none yet");
    open.erase(match);
  }
  if (clean) check(open.empty(), "every request of a clean connection gets its reply");

  // Nothing was done that decide did not allow, and only for requests the helper may have read.
  for (const auto& call : side.calls->calls()) {
    const bool wantSignal = call.kind == pelio::RecordingSystemCalls::Kind::kKill;
    bool found = false;
    for (const Sent* sent : answerable) {
      const auto* signal = std::get_if<pelio::SignalRequest>(&sent->request);
      const auto* priority = std::get_if<pelio::PriorityRequest>(&sent->request);
      if (wantSignal && signal != nullptr && signal->pid == call.pid && allowed(sent->request, policyUid, allowedQuestions)) found = true;
      if (!wantSignal && priority != nullptr && priority->pid == call.pid && priority->priority == call.value &&
          allowed(sent->request, policyUid, allowedQuestions)) {
        found = true;
      }
    }
    check(found, "a signal or priority is set only for a request decide allowed");
  }
  if (!side.runner->runs().empty()) {
    bool found = false;
    for (const Sent* sent : answerable) {
      const bool tool = std::holds_alternative<pelio::LaunchDaemonRequest>(sent->request) ||
                        std::holds_alternative<pelio::FlushDNSRequest>(sent->request);
      if (tool && allowed(sent->request, policyUid, allowedQuestions)) found = true;
    }
    check(found, "a tool runs only for a request decide allowed");
  }
  return 0;
}
