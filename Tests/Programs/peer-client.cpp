// A scriptable peer of the helper's socket for the endpoint tests; signed copies of it are clients.
//
// peer-client MODE ARGS...; prints one line per event and exits with:
//   0 the scenario ran to its end, 2 usage or setup error, 3 closed before the challenge (refused),
//   4 closed after the handshake before every reply arrived, 5 still open where a close was expected.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PelioShared/WireProtocol.h"

namespace {

using namespace pelio;

constexpr int kDone = 0;
constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kClosedEarly = 4;
constexpr int kStillOpen = 5;
// Generous: only a guard against a test hanging, never a measure.
constexpr int kWaitMs = 20'000;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "peer-client: " << message << "\n";
  std::exit(kUsage);
}

int connectTo(const std::string& path, bool closeOnExec = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) die("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    die("connect " + path + ": " + std::strerror(errno));
  }
  return fd;
}

bool sendBytes(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads frames from the helper; none once it closes or the wait runs out.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), decoder_(kMaxReplyFrameBytes) {}

  std::optional<Frame> next(int waitMs = kWaitMs) {
    for (;;) {
      if (auto frame = decoder_.next()) return frame;
      if (closed_ || decoder_.failed()) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      int n = ::poll(&ready, 1, waitMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        timedOut_ = true;
        return std::nullopt;
      }
      char buffer[65536];
      ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closed_ = true;
        continue;
      }
      decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }

  // True once the helper has closed its end (waits for it up to waitMs, discarding frames).
  bool waitClosed(int waitMs = kWaitMs) {
    while (!closed_) {
      timedOut_ = false;
      if (!next(waitMs) && timedOut_) return false;
    }
    return true;
  }

  bool closed() const { return closed_; }

 private:
  int fd_;
  FrameDecoder decoder_;
  bool closed_ = false;
  bool timedOut_ = false;
};

// Waits for the challenge and echoes it. False when the helper closed without one.
bool handshake(int fd, Reader& reader) {
  auto challenge = reader.next();
  if (!challenge || challenge->type != FrameType::challenge) return false;
  return sendBytes(fd, encodeFrame(makeChallengeResponse(challenge->payload)));
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

std::int32_t toInt(const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') die("not a number: " + text);
  return static_cast<std::int32_t>(value);
}

// version | sample | signal:SIG:PID | priority:PRIO:PID | daemon:0|1[:LABEL] | flush
Frame requestFrame(const std::string& request, std::uint64_t id) {
  auto parts = split(request, ':');
  const std::string& kind = parts[0];
  if (kind == "version" && parts.size() == 1) return makeVersion(id);
  if (kind == "sample" && parts.size() == 1) return makeSampleProcesses(id);
  if (kind == "flush" && parts.size() == 1) return makeFlushDNS(id);
  if (kind == "signal" && parts.size() == 3) return makeSendSignal(id, toInt(parts[1]), toInt(parts[2]));
  if (kind == "priority" && parts.size() == 3) return makeSetPriority(id, toInt(parts[1]), toInt(parts[2]));
  if (kind == "daemon" && (parts.size() == 2 || parts.size() >= 3)) {
    std::optional<std::string> label;
    if (parts.size() >= 3) label = request.substr(parts[0].size() + parts[1].size() + 2);
    return makeSetLaunchDaemon(id, label, parts[1] == "1");
  }
  die("bad request: " + request);
}

void printReply(const Frame& frame) {
  std::cout << frame.requestId << ' ';
  switch (frame.type) {
    case FrameType::versionReply:
      std::cout << "version " << frame.payload;
      break;
    case FrameType::codeReply: {
      auto code = parseCodeReply(frame.payload);
      std::cout << "code " << (code ? std::to_string(*code) : "malformed");
      break;
    }
    case FrameType::snapshotReply: {
      auto json = parseSnapshotReply(frame.payload);
      if (!json) {
        std::cout << "snapshot malformed";
      } else if (!*json) {
        std::cout << "snapshot none";
      } else {
        std::cout << "snapshot " << (*json)->size();
      }
      break;
    }
    default:
      std::cout << "unexpected " << static_cast<int>(frame.type);
  }
  std::cout << "\n" << std::flush;
}

// Sends the requests pipelined (ids 1..n) and prints each reply as it arrives.
int runRequests(int fd, Reader& reader, const std::vector<std::string>& specs) {
  std::string bytes;
  for (std::size_t i = 0; i < specs.size(); ++i) bytes += encodeFrame(requestFrame(specs[i], i + 1));
  if (!sendBytes(fd, bytes)) {
    std::cout << "closed\n";
    return kClosedEarly;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto reply = reader.next();
    if (!reply) {
      std::cout << "closed\n";
      return kClosedEarly;
    }
    printReply(*reply);
  }
  return kDone;
}

std::string fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) die("odd hex length");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

int modeRequests(const std::string& socket, const std::vector<std::string>& specs) {
  int fd = connectTo(socket);
  Reader reader(fd);
  if (!handshake(fd, reader)) {
    std::cout << "refused\n";
    return kRefused;
  }
  std::cout << "admitted\n" << std::flush;
  return runRequests(fd, reader, specs);
}

// After the handshake (or in place of the echo with first=true), sends raw bytes and expects the
// helper to close the connection.
int modeRaw(const std::string& socket, const std::string& hex, bool first) {
  int fd = connectTo(socket);
  Reader reader(fd);
  if (first) {
    auto challenge = reader.next();
    if (!challenge || challenge->type != FrameType::challenge) {
      std::cout << "refused\n";
      return kRefused;
    }
  } else if (!handshake(fd, reader)) {
    std::cout << "refused\n";
    return kRefused;
  }
  std::cout << "admitted\n" << std::flush;
  sendBytes(fd, fromHex(hex));
  if (!reader.waitClosed()) {
    std::cout << "open\n";
    return kStillOpen;
  }
  std::cout << "closed\n";
  return kDone;
}

// Never answers the challenge; reports whether one came and when the helper gave up.
int modeSilent(const std::string& socket) {
  int fd = connectTo(socket);
  Reader reader(fd);
  auto challenge = reader.next();
  std::cout << (challenge && challenge->type == FrameType::challenge ? "challenge\n" : "no-challenge\n") << std::flush;
  if (!reader.waitClosed(60'000)) {
    std::cout << "open\n";
    return kStillOpen;
  }
  std::cout << "closed\n";
  return kDone;
}

// Connects, sends a request, then execs the signed program, which adopts the descriptor: the
// request was queued by unsigned code, before the exec.
int modePreExec(const std::string& socket, const std::string& signedProgram, const std::string& request) {
  int fd = connectTo(socket, false);
  if (!sendBytes(fd, encodeFrame(requestFrame(request, 7)))) die("send failed");
  std::string fdText = std::to_string(fd);
  ::execl(signedProgram.c_str(), signedProgram.c_str(), "adopt", fdText.c_str(), static_cast<char*>(nullptr));
  die(std::string("exec: ") + std::strerror(errno));
}

// Runs on a descriptor inherited across exec: the normal handshake, then a version request.
int modeAdopt(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::cout << "adopted\n" << std::flush;
  Reader reader(fd);
  auto challenge = reader.next();
  if (!challenge || challenge->type != FrameType::challenge) {
    std::cout << "refused\n";
    return kRefused;
  }
  // Admitted: from here the helper may close at any moment, even before the echo is sent.
  std::cout << "challenge\n" << std::flush;
  if (!sendBytes(fd, encodeFrame(makeChallengeResponse(challenge->payload)))) {
    std::cout << "closed\n";
    return kClosedEarly;
  }
  return runRequests(fd, reader, {"version"});
}

// Gets admitted, then a forked child (another pid) sends a request on the inherited descriptor.
int modeForkInherit(const std::string& socket, const std::string& request) {
  int fd = connectTo(socket);
  Reader reader(fd);
  if (!handshake(fd, reader)) {
    std::cout << "refused\n";
    return kRefused;
  }
  if (runRequests(fd, reader, {"version"}) != kDone) return kClosedEarly;
  pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    sendBytes(fd, encodeFrame(requestFrame(request, 9)));
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!reader.waitClosed()) {
    std::cout << "open\n";
    return kStillOpen;
  }
  std::cout << "closed\n";
  return kDone;
}

// Leaves the user namespace first: its credentials and /proc/PID/exe can no longer be trusted.
int modeUserNamespace(const std::string& socket, const std::vector<std::string>& specs) {
  if (::unshare(CLONE_NEWUSER) != 0) die(std::string("unshare: ") + std::strerror(errno));
  return modeRequests(socket, specs);
}

// Tries to pass a descriptor along with a request.
int modeSendDescriptor(const std::string& socket) {
  int fd = connectTo(socket);
  Reader reader(fd);
  if (!handshake(fd, reader)) {
    std::cout << "refused\n";
    return kRefused;
  }
  std::string frame = encodeFrame(makeVersion(1));
  iovec vector{frame.data(), frame.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  int passed = STDIN_FILENO;
  std::memcpy(CMSG_DATA(header), &passed, sizeof(passed));
  if (::sendmsg(fd, &message, MSG_NOSIGNAL) < 0) {
    std::cout << "send-refused " << errno << "\n";
    return kDone;
  }
  auto reply = reader.next();
  if (reply) {
    printReply(*reply);
    return kStillOpen;
  }
  std::cout << "closed\n";
  return kDone;
}

// Opens n admitted connections, then one more, then asks every admitted one for the version.
int modeMany(const std::string& socket, int n) {
  std::vector<int> fds;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(socket);
    auto reader = std::make_unique<Reader>(fd);
    if (!handshake(fd, *reader)) {
      std::cout << "refused " << i << "\n";
      return kRefused;
    }
    fds.push_back(fd);
    readers.push_back(std::move(reader));
  }
  // The echo of the last one must have been read before the next connection counts it admitted.
  for (int i = 0; i < n; ++i) {
    if (!sendBytes(fds[i], encodeFrame(makeVersion(i + 1)))) return kClosedEarly;
    auto reply = readers[i]->next();
    if (!reply) return kClosedEarly;
  }
  std::cout << "admitted " << n << "\n";
  int extra = connectTo(socket);
  Reader extraReader(extra);
  auto challenge = extraReader.next();
  std::cout << (challenge ? "extra admitted\n" : "extra closed\n");
  int served = 0;
  for (int i = 0; i < n; ++i) {
    if (!sendBytes(fds[i], encodeFrame(makeVersion(100 + i)))) continue;
    auto reply = readers[i]->next();
    if (reply && reply->type == FrameType::versionReply && reply->requestId == static_cast<std::uint64_t>(100 + i)) {
      ++served;
    }
  }
  std::cout << "served " << served << "\n";
  return kDone;
}

// Gets admitted, floods requests and never reads a reply; holds on until its stdin closes. With
// checkClosed, it then reads what is left and reports whether the helper had cut it off.
int modeStall(const std::string& socket, int requests, bool checkClosed) {
  int fd = connectTo(socket);
  // A small receive buffer so the helper's outbound queue fills up quickly.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  Reader reader(fd);
  if (!handshake(fd, reader)) {
    std::cout << "refused\n";
    return kRefused;
  }
  std::string bytes;
  for (int i = 0; i < requests; ++i) bytes += encodeFrame(makeSampleProcesses(i + 1));
  sendBytes(fd, bytes);
  std::cout << "stalled\n" << std::flush;
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
  }
  if (!checkClosed) return kDone;
  if (!reader.waitClosed()) {
    std::cout << "open\n";
    return kStillOpen;
  }
  std::cout << "closed\n";
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) die("usage: peer-client MODE SOCKET|FD ARGS...");
  const std::string& mode = args[0];
  const std::string& target = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (mode == "requests") return modeRequests(target, rest);
  if (mode == "raw" && rest.size() == 1) return modeRaw(target, rest[0], false);
  if (mode == "raw-first" && rest.size() == 1) return modeRaw(target, rest[0], true);
  if (mode == "silent") return modeSilent(target);
  if (mode == "pre-exec" && rest.size() == 2) return modePreExec(target, rest[0], rest[1]);
  if (mode == "adopt") return modeAdopt(toInt(target));
  if (mode == "fork-inherit" && rest.size() == 1) return modeForkInherit(target, rest[0]);
  if (mode == "userns") return modeUserNamespace(target, rest);
  if (mode == "send-fd") return modeSendDescriptor(target);
  if (mode == "many" && rest.size() == 1) return modeMany(target, toInt(rest[0]));
  if (mode == "stall" && rest.size() == 1) return modeStall(target, toInt(rest[0]), false);
  if (mode == "stall" && rest.size() == 2 && rest[1] == "expect-close") return modeStall(target, toInt(rest[0]), true);
  die("unknown mode or arguments: " + mode);
}
