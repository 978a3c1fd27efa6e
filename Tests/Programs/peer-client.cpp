// A scriptable peer of the helper's socket for the endpoint tests; signed copies of it are clients.
//
// peer-client [after-line] MODE ARGS...; prints one line per event and exits with:
//   0 the scenario ran to its end, 2 usage or setup error, 3 closed before the challenge (refused),
//   4 closed after the handshake before every reply arrived, 5 still open where a close was expected.
#include <fcntl.h>
#include <poll.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "Load/RawConnection.h"
#include "PelioShared/WireProtocol.h"
#include "Support/ForkWithPid.h"
#include "Support/UnixSocket.h"

// In a sanitizer build: the leak checker stops the threads with ptrace, which a set-group-ID
// process of an unprivileged user may not do (it ends the process with status 1), and in such a
// process the environment's options do not reach the sanitizer. Ignored in other builds.
extern "C" const char* __asan_default_options() {
  return ::getauxval(AT_SECURE) != 0 && ::getuid() != 0 ? "detect_leaks=0" : "";
}

namespace {

using namespace pelio;
using namespace pelio::testing;

constexpr int kDone = 0;
constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kClosedEarly = 4;
constexpr int kStillOpen = 5;
// Generous: only a guard against a test hanging, never a measure.
constexpr int kWaitMs = 20'000;
constexpr int kReplyWaitMs = 60'000;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "peer-client: " << message << "\n";
  std::exit(kUsage);
}

// A connection to the helper's socket; any failure to connect is a setup error.
std::unique_ptr<RawConnection> connectTo(const std::string& path) {
  int fd = connectUnixSocket(path);
  if (fd < 0) die("connect " + path + ": " + std::strerror(errno));
  return std::make_unique<RawConnection>(fd);
}

// Waits for the challenge and echoes it. False when the helper closed without one.
bool handshake(RawConnection& connection) { return connection.handshake(kWaitMs) == Handshake::admitted; }

// Connects and gets admitted, printing "admitted"; prints "refused" and gives none when the helper
// closed without a challenge.
std::unique_ptr<RawConnection> connectAdmitted(const std::string& path) {
  auto connection = connectTo(path);
  if (!handshake(*connection)) {
    std::cout << "refused\n";
    return nullptr;
  }
  std::cout << "admitted\n" << std::flush;
  return connection;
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

// Reports whether the helper closed the connection within waitMs: "closed" and kDone, or "open"
// and kStillOpen (frames read meanwhile are dropped).
int expectClosed(RawConnection& connection, int waitMs = kWaitMs) {
  if (!connection.waitClosed(waitMs)) {
    std::cout << "open\n";
    return kStillOpen;
  }
  std::cout << "closed\n";
  return kDone;
}

// Sends the requests pipelined (ids 1..n) and prints each reply as it arrives.
int runRequests(RawConnection& connection, const std::vector<std::string>& specs) {
  std::string bytes;
  for (std::size_t i = 0; i < specs.size(); ++i) bytes += encodeFrame(requestFrame(specs[i], i + 1));
  if (!connection.send(bytes)) {
    std::cout << "closed\n";
    return kClosedEarly;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Long enough for a snapshot on a loaded machine; a wait that runs out says so, apart from a
    // close by the helper.
    auto reply = connection.next(kReplyWaitMs);
    if (!reply) {
      std::cout << (connection.timedOut() ? "no reply in " + std::to_string(kReplyWaitMs / 1000) + " s\n" : "closed\n");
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
  auto connection = connectAdmitted(socket);
  if (!connection) return kRefused;
  return runRequests(*connection, specs);
}

// After the handshake, sends one request for each line read from stdin (ids 1, 2, ...), printing
// "sent ID" for each, and prints every reply as it arrives, in whatever order: a test can keep
// requests open while it sends more. Ends with kDone at the end of stdin, kClosedEarly when the
// helper closes first.
int modeInteractive(const std::string& socket) {
  auto connection = connectAdmitted(socket);
  if (!connection) return kRefused;
  std::string input;
  std::uint64_t nextId = 1;
  for (;;) {
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {connection->fd(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die(std::string("poll: ") + std::strerror(errno));
    }
    if (ready[1].revents != 0) {
      // Whatever is in now, and what follows it closely (a wait below 2 ms can round to none).
      while (auto frame = connection->next(20)) printReply(*frame);
      if (connection->closed()) {
        std::cout << "closed\n" << std::flush;
        return kClosedEarly;
      }
    }
    if (ready[0].revents != 0) {
      char buffer[4096];
      ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return kDone;
      input.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t newline; (newline = input.find('\n')) != std::string::npos;) {
        const std::string request = input.substr(0, newline);
        input.erase(0, newline + 1);
        const std::uint64_t id = nextId++;
        if (!connection->sendFrame(requestFrame(request, id))) {
          std::cout << "closed\n" << std::flush;
          return kClosedEarly;
        }
        std::cout << "sent " << id << "\n" << std::flush;
      }
    }
  }
}

// After the handshake (or in place of the echo with first=true), sends raw bytes and expects the
// helper to close the connection.
int modeRaw(const std::string& socket, const std::string& hex, bool first) {
  auto connection = connectTo(socket);
  if (first) {
    auto challenge = connection->next(kWaitMs);
    if (!challenge || challenge->type != FrameType::challenge) {
      std::cout << "refused\n";
      return kRefused;
    }
  } else if (!handshake(*connection)) {
    std::cout << "refused\n";
    return kRefused;
  }
  std::cout << "admitted\n" << std::flush;
  connection->send(fromHex(hex));
  return expectClosed(*connection);
}

// Never answers the challenge; reports whether one came and when the helper gave up.
int modeSilent(const std::string& socket) {
  auto connection = connectTo(socket);
  auto challenge = connection->next(kWaitMs);
  std::cout << (challenge && challenge->type == FrameType::challenge ? "challenge\n" : "no-challenge\n") << std::flush;
  return expectClosed(*connection, 60'000);
}

// Connects and reports whether the challenge is held back ("waiting": nothing came in a moment)
// or came at once; then waits for it, answers it and sends the requests (a version by default).
int modeQueued(const std::string& socket, std::vector<std::string> specs) {
  if (specs.empty()) specs.push_back("version");
  auto connection = connectTo(socket);
  auto challenge = connection->next(500);
  if (!challenge && connection->timedOut()) {
    std::cout << "waiting\n" << std::flush;
    challenge = connection->next(60'000);
  }
  if (!challenge || challenge->type != FrameType::challenge ||
      !connection->sendFrame(makeChallengeResponse(challenge->payload))) {
    std::cout << "refused\n";
    return kRefused;
  }
  std::cout << "admitted\n" << std::flush;
  return runRequests(*connection, specs);
}

// Connects, sends a request (when one is given), then execs the signed program, which adopts the
// descriptor: the connection was made, and the request queued, by the code before the exec.
int modePreExec(const std::string& socket, const std::string& signedProgram, const std::optional<std::string>& request) {
  // Not close-on-exec: the descriptor is meant to survive into the signed program.
  int fd = connectUnixSocket(socket, false);
  if (fd < 0) die("connect " + socket + ": " + std::strerror(errno));
  if (request && !sendAll(fd, encodeFrame(requestFrame(*request, 7)))) die("send failed");
  std::string fdText = std::to_string(fd);
  ::execl(signedProgram.c_str(), signedProgram.c_str(), "adopt", fdText.c_str(), static_cast<char*>(nullptr));
  die(std::string("exec: ") + std::strerror(errno));
}

// Runs on a descriptor inherited across exec: the normal handshake, then a version request.
int modeAdopt(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::cout << "adopted\n" << std::flush;
  RawConnection connection(fd);
  auto challenge = connection.next(kWaitMs);
  if (!challenge || challenge->type != FrameType::challenge) {
    std::cout << "refused\n";
    return kRefused;
  }
  // Admitted: from here the helper may close at any moment, even before the echo is sent.
  std::cout << "challenge\n" << std::flush;
  if (!connection.sendFrame(makeChallengeResponse(challenge->payload))) {
    std::cout << "closed\n";
    return kClosedEarly;
  }
  return runRequests(connection, {"version"});
}

// Gets admitted, then a forked child (another pid) sends a request on the inherited descriptor.
int modeForkInherit(const std::string& socket, const std::string& request) {
  auto connection = connectTo(socket);
  if (!handshake(*connection)) {
    std::cout << "refused\n";
    return kRefused;
  }
  if (runRequests(*connection, {"version"}) != kDone) return kClosedEarly;
  pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    connection->sendFrame(requestFrame(request, 9));
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return expectClosed(*connection);
}

// Leaves the user namespace first: its credentials and /proc/PID/exe can no longer be trusted.
int modeUserNamespace(const std::string& socket, const std::vector<std::string>& specs) {
  if (::unshare(CLONE_NEWUSER) != 0) die(std::string("unshare: ") + std::strerror(errno));
  return modeRequests(socket, specs);
}

// Tries to pass a descriptor along with a request.
int modeSendDescriptor(const std::string& socket) {
  auto connection = connectTo(socket);
  if (!handshake(*connection)) {
    std::cout << "refused\n";
    return kRefused;
  }
  if (sendWithDescriptor(connection->fd(), encodeFrame(makeVersion(1)), STDIN_FILENO) < 0) {
    std::cout << "send-refused " << errno << "\n";
    return kDone;
  }
  auto reply = connection->next(kWaitMs);
  if (reply) {
    printReply(*reply);
    return kStillOpen;
  }
  std::cout << "closed\n";
  return kDone;
}

// Gets admitted, prints "admitted", then sends the requests once a line arrives on stdin: the
// test does what it likes to the admitted process meanwhile.
int modeHold(const std::string& socket, const std::vector<std::string>& specs) {
  auto connection = connectAdmitted(socket);
  if (!connection) return kRefused;
  std::string line;
  if (!std::getline(std::cin, line)) die("stdin closed before the go-ahead");
  return runRequests(*connection, specs);
}

using testing::forkWithPid;

int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kUsage;
}

// The admitted process ends and a new one takes its pid and uid, holding the connection it left:
// every credential the kernel attaches to the new one's request matches, only its pidfd differs.
// A child P connects and is admitted, hands the connection to a child of its own and exits; once
// P is reaped, that child makes a process with P's pid, which sends a version request. With
// waitForLine, the new process is made only once a line arrives on stdin after P is reaped.
int modePidReuse(const std::string& socket, bool waitForLine) {
  int reaped[2];
  if (::pipe2(reaped, O_CLOEXEC) != 0) die("pipe failed");
  pid_t admitted = ::fork();
  if (admitted < 0) die("fork failed");
  if (admitted == 0) {
    ::close(reaped[1]);
    auto connection = connectTo(socket);
    if (!handshake(*connection) || runRequests(*connection, {"version"}) != kDone) ::_exit(kRefused);
    const pid_t taken = ::getpid();
    pid_t holder = ::fork();
    if (holder < 0) ::_exit(kUsage);
    if (holder == 0) {
      // Holds the connection until P's pid is free, then gives it to a process with that pid.
      char ignored;
      if (::read(reaped[0], &ignored, 1) != 1) ::_exit(kUsage);
      pid_t impostor = forkWithPid(taken);
      if (impostor < 0) {
        std::cout << "clone3 " << std::strerror(errno) << "\n" << std::flush;
        ::_exit(kUsage);
      }
      if (impostor == 0) {
        std::cout << "impostor " << (::getpid() == taken ? "has the pid" : "has another pid") << "\n" << std::flush;
        if (!connection->sendFrame(makeVersion(2))) {
          std::cout << "closed\n" << std::flush;
          ::_exit(kDone);
        }
        int outcome = expectClosed(*connection);
        std::cout << std::flush;  // _exit does not flush
        ::_exit(outcome);
      }
      ::_exit(waitFor(impostor));
    }
    // The holder's copy of the connection stays open; this one goes with P.
    ::_exit(kDone);
  }
  if (waitFor(admitted) != kDone) {
    std::cout << "refused\n";
    return kRefused;
  }
  std::cout << "admitted process " << admitted << " gone\n" << std::flush;
  std::string line;
  if (waitForLine && !std::getline(std::cin, line)) die("stdin closed before the go-ahead");
  // P is reaped: its pid is free for the holder to take.
  if (::write(reaped[1], "x", 1) != 1) die("write failed");
  ::close(reaped[1]);
  // The holder is P's child, now ours by no relation: wait on the output it shares with us instead.
  return kDone;
}

// Opens n admitted connections, then one more, then asks every admitted one for the version; then
// closes one of them and reports whether the extra one, if it was held back, is admitted now.
int modeMany(const std::string& socket, int n) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < n; ++i) {
    auto connection = connectTo(socket);
    if (!handshake(*connection)) {
      std::cout << "refused " << i << "\n";
      return kRefused;
    }
    connections.push_back(std::move(connection));
  }
  // The echo of the last one must have been read before the next connection counts it admitted.
  for (int i = 0; i < n; ++i) {
    if (!connections[i]->sendFrame(makeVersion(i + 1))) return kClosedEarly;
    auto reply = connections[i]->next(kWaitMs);
    if (!reply) return kClosedEarly;
  }
  std::cout << "admitted " << n << "\n";
  auto extra = connectTo(socket);
  auto challenge = extra->next(500);
  std::cout << (challenge ? "extra admitted at once\n" : extra->closed() ? "extra closed\n" : "extra waiting\n");
  int served = 0;
  for (int i = 0; i < n; ++i) {
    if (!connections[i]->sendFrame(makeVersion(100 + i))) continue;
    auto reply = connections[i]->next(kWaitMs);
    if (reply && reply->type == FrameType::versionReply && reply->requestId == static_cast<std::uint64_t>(100 + i)) {
      ++served;
    }
  }
  std::cout << "served " << served << "\n";
  if (!challenge && !extra->closed()) {
    connections[0]->close();
    challenge = extra->next(kWaitMs);
    std::cout << (challenge && challenge->type == FrameType::challenge ? "extra admitted\n" : "extra refused\n");
  }
  return kDone;
}

// Gets admitted, pipelines n snapshot requests in one stream, as many as the helper takes within
// two seconds, and leaves without reading a reply. Prints "sent K of n".
int modePipeline(const std::string& socket, int n) {
  auto connection = connectTo(socket);
  if (!handshake(*connection)) {
    std::cout << "refused\n";
    return kRefused;
  }
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes += encodeFrame(makeSampleProcesses(static_cast<std::uint64_t>(i) + 1));
  const std::size_t frameBytes = bytes.size() / static_cast<std::size_t>(std::max(n, 1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t sent = 0;
  while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd writable{connection->fd(), POLLOUT, 0};
    if (::poll(&writable, 1, 100) <= 0) continue;
    ssize_t wrote = ::send(connection->fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (wrote < 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  std::cout << "sent " << sent / frameBytes << " of " << n << "\n";
  return kDone;
}

// Gets admitted, floods requests and never reads a reply; holds on until its stdin closes. With
// checkClosed, it then reads what is left and reports whether the helper had cut it off.
int modeStall(const std::string& socket, int requests, bool checkClosed) {
  auto connection = connectTo(socket);
  // A small receive buffer so the helper's outbound queue fills up quickly.
  int small = 4096;
  ::setsockopt(connection->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  if (!handshake(*connection)) {
    std::cout << "refused\n";
    return kRefused;
  }
  std::string bytes;
  for (int i = 0; i < requests; ++i) bytes += encodeFrame(makeSampleProcesses(i + 1));
  connection->send(bytes);
  std::cout << "stalled\n" << std::flush;
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
  }
  if (!checkClosed) return kDone;
  return expectClosed(*connection);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "after-line MODE ...": prints "waiting", then runs MODE once a line arrives on stdin, so a test
  // can change the world between the exec and the connect.
  if (!args.empty() && args[0] == "after-line") {
    std::cout << "waiting\n" << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) die("stdin closed before the go-ahead");
    args.erase(args.begin());
  }
  if (args.size() < 2) die("usage: peer-client [after-line] MODE SOCKET|FD ARGS...");
  const std::string& mode = args[0];
  const std::string& target = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (mode == "requests") return modeRequests(target, rest);
  if (mode == "interactive" && rest.empty()) return modeInteractive(target);
  if (mode == "raw" && rest.size() == 1) return modeRaw(target, rest[0], false);
  if (mode == "raw-first" && rest.size() == 1) return modeRaw(target, rest[0], true);
  if (mode == "silent") return modeSilent(target);
  if (mode == "queued") return modeQueued(target, rest);
  if (mode == "pre-exec" && rest.size() == 2) return modePreExec(target, rest[0], rest[1]);
  if (mode == "connect-exec" && rest.size() == 1) return modePreExec(target, rest[0], std::nullopt);
  if (mode == "adopt") return modeAdopt(toInt(target));
  if (mode == "fork-inherit" && rest.size() == 1) return modeForkInherit(target, rest[0]);
  if (mode == "userns") return modeUserNamespace(target, rest);
  if (mode == "send-fd") return modeSendDescriptor(target);
  if (mode == "hold") return modeHold(target, rest);
  if (mode == "pid-reuse" && rest.empty()) return modePidReuse(target, false);
  if (mode == "pid-reuse" && rest.size() == 1 && rest[0] == "after-line") return modePidReuse(target, true);
  if (mode == "many" && rest.size() == 1) return modeMany(target, toInt(rest[0]));
  if (mode == "pipeline" && rest.size() == 1) return modePipeline(target, toInt(rest[0]));
  if (mode == "stall" && rest.size() == 1) return modeStall(target, toInt(rest[0]), false);
  if (mode == "stall" && rest.size() == 2 && rest[1] == "expect-close") return modeStall(target, toInt(rest[0]), true);
  die("unknown mode or arguments: " + mode);
}
