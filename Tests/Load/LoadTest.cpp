// Load test of the real helper: many signed clients at once, every reply checked, resources watched.
//
// pelio-load-test [--clients N] [--requests N] [--window N] [--flood N] [--deadline-seconds N] [--rss-slack-mib N]
//
// Starts the helper under socket activation on a temp socket, runs a signed copy of itself as the
// clients (half speak the protocol directly, half go through the client library), and exits 0 only
// when every client was admitted at its first try, every request got exactly one reply with its id
// and the right value, and the helper's descriptors and threads came back to their baseline
// (memory within the slack) after the clients left. With --flood, unsigned peers of another user
// send garbage and half frames on that many connections at once, from before the clients connect
// until they are done; none of them may ever be challenged.
#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "Load/RawConnection.h"
#include "PelioClient/HelperClient.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/WireProtocol.h"
#include "Support/OtherUser.h"

namespace {

using namespace pelio;
using namespace pelio::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kSignedCopyFlag = "--signed-copy";
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Waits for events, only a guard against hanging.
constexpr int kHandshakeWaitMs = 20'000;
// Memory the helper may keep after the run: allocator arenas of the connection threads. Under
// AddressSanitizer (the Debug build) freed memory sits in quarantine, and ThreadSanitizer keeps
// shadow memory for every thread that ran, so far more stays resident.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kDefaultRssSlackMiB = 512;
#else
constexpr long kDefaultRssSlackMiB = 64;
#endif

struct Options {
  int clients = 64;
  int requests = 200;
  int window = 8;
  int flood = 0;
  int deadlineSeconds = 300;
  long rssSlackMiB = kDefaultRssSlackMiB;
  bool showHelperOutput = false;
  bool withoutTools = false;
  bool signedCopy = false;
};

void usage(std::ostream& out) {
  out << "usage: pelio-load-test [--clients N] [--requests N] [--window N] [--flood N] [--deadline-seconds N]"
         " [--rss-slack-mib N]"
         " [--without-tools] [--show-helper-output]\n"
         "  --clients           connections at once (default 64, at most the helper's 64)\n"
         "  --requests          requests per client (default 200)\n"
         "  --window            requests each client keeps in flight (default 8)\n"
         "  --flood             unsigned connections of another user (uid 4242; needs root) kept\n"
         "                      open at once, sending garbage and half frames (default 0)\n"
         "  --deadline-seconds  give up and fail after this long (default 300)\n"
         "  --rss-slack-mib     resident memory the helper may keep after the run (default "
      << kDefaultRssSlackMiB << ")\n"
         "  --without-tools     ask for the version in place of each DNS flush: a flush runs a tool\n"
         "                      on the connection's thread, and the requests behind it wait\n"
         "  --show-helper-output  print what the helper wrote (always printed on failure)\n";
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      std::exit(0);
    }
    if (arg == "--without-tools") {
      options.withoutTools = true;
      continue;
    }
    if (arg == "--show-helper-output") {
      options.showHelperOutput = true;
      continue;
    }
    if (arg == kSignedCopyFlag) {
      options.signedCopy = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "pelio-load-test: " << arg << " needs a value\n";
      return std::nullopt;
    }
    char* end = nullptr;
    long value = std::strtol(argv[i + 1], &end, 10);
    if (*argv[i + 1] == '\0' || *end != '\0' || value < 0 || value > 1'000'000) {
      std::cerr << "pelio-load-test: bad value for " << arg << ": " << argv[i + 1] << "\n";
      return std::nullopt;
    }
    ++i;
    if (arg == "--clients" && value >= 1 && value <= 64) {
      options.clients = static_cast<int>(value);
    } else if (arg == "--requests" && value >= 1) {
      options.requests = static_cast<int>(value);
    } else if (arg == "--window" && value >= 1) {
      options.window = static_cast<int>(value);
    } else if (arg == "--flood" && value <= 1000) {
      options.flood = static_cast<int>(value);
    } else if (arg == "--deadline-seconds" && value >= 1) {
      options.deadlineSeconds = static_cast<int>(value);
    } else if (arg == "--rss-slack-mib") {
      options.rssSlackMiB = value;
    } else {
      std::cerr << "pelio-load-test: unknown option or value out of range: " << arg << " " << value << "\n";
      return std::nullopt;
    }
  }
  return options;
}

// What /proc says about the helper at one moment.
struct Resources {
  int descriptors = -1;       // all open descriptors
  int procDescriptors = -1;   // those on /proc files: the process source's kept files, which follow
                              // the machine's process count rather than the helper's clients
  int threads = -1;
  long residentKiB = -1;

  int otherDescriptors() const { return descriptors - procDescriptors; }
  bool valid() const { return descriptors >= 0 && threads >= 0 && residentKiB >= 0; }
};

Resources measure(pid_t pid) {
  Resources result;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    result.descriptors = 0;
    result.procDescriptors = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      ++result.descriptors;
      char target[256];
      std::string link = fdDir + "/" + entry->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("/proc/")) ++result.procDescriptors;
    }
    ::closedir(dir);
  }
  std::istringstream status(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) result.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) result.residentKiB = std::atol(line.c_str() + 6);
  }
  return result;
}

std::string describe(const Resources& r) {
  return std::to_string(r.descriptors) + " descriptors (" + std::to_string(r.otherDescriptors()) + " not on /proc), " +
         std::to_string(r.threads) + " threads, " + std::to_string(r.residentKiB / 1024) + " MiB resident";
}

// One planned request and the reply it must get.
struct Planned {
  Frame frame;
  FrameType replyType;
  ReplyCode code = 0;  // for code replies
};

enum class Kind : std::uint8_t { version, sample, flush, signalRefused, signalCont, signalInit, priority, priorityOut,
                                 daemonApple, daemonNone, daemonSpace };

// The mix, one cycle; each client starts at a different place in it. Snapshots and DNS flushes are
// the slow ones (the queue, a tool run), so they come once a cycle.
constexpr Kind kMix[] = {Kind::version,     Kind::sample,     Kind::signalRefused, Kind::version,
                         Kind::priority,    Kind::daemonApple, Kind::flush,       Kind::version,
                         Kind::signalCont,  Kind::priorityOut, Kind::daemonNone,  Kind::version,
                         Kind::signalInit,  Kind::daemonSpace};

Planned plan(Kind kind, std::uint64_t id, pid_t target, int client, ReplyCode flushCode) {
  switch (kind) {
    case Kind::version:
      return {makeVersion(id), FrameType::versionReply};
    case Kind::sample:
      return {makeSampleProcesses(id), FrameType::snapshotReply};
    case Kind::flush:
      // The flush's tools do the same on every run (or are missing), so its status is steady.
      return {makeFlushDNS(id), FrameType::codeReply, flushCode};
    case Kind::signalRefused:
      // Signal 0 is outside the allowed set: refused before any system call.
      return {makeSendSignal(id, 0, target), FrameType::codeReply, 1};
    case Kind::signalCont:
      // The client's 19 is CONT, harmless to the running child this program started.
      return {makeSendSignal(id, 19, target), FrameType::codeReply, 0};
    case Kind::signalInit:
      // PID 1 is refused by validation.
      return {makeSendSignal(id, 15, 1), FrameType::codeReply, 1};
    case Kind::priority:
      return {makeSetPriority(id, client % 20, target), FrameType::codeReply, 0};
    case Kind::priorityOut:
      return {makeSetPriority(id, 21, target), FrameType::codeReply, 22};
    case Kind::daemonApple:
      return {makeSetLaunchDaemon(id, std::string("com.apple.x"), true), FrameType::codeReply, 22};
    case Kind::daemonNone:
      return {makeSetLaunchDaemon(id, std::nullopt, false), FrameType::codeReply, 22};
    case Kind::daemonSpace:
      return {makeSetLaunchDaemon(id, std::string("org.example a"), true), FrameType::codeReply, 22};
  }
  return {makeVersion(id), FrameType::versionReply};
}

// Why a snapshot document is wrong, or empty when it decodes and lists the target child.
std::string checkSnapshot(const std::optional<std::string>& json, pid_t target) {
  if (!json) return "no snapshot";
  auto rows = JSONDecoder().decodeSnapshot(*json);
  if (!rows) return "snapshot does not decode: " + rows.error().message;
  bool found = std::any_of(rows->begin(), rows->end(), [&](const ProcessRow& row) { return row.pid == target; });
  return found ? "" : "snapshot without the target child";
}

// Why a reply does not fit its request, or empty when it does.
std::string checkReply(const Planned& planned, const Frame& reply, pid_t target) {
  if (reply.type != planned.replyType) return "reply type " + std::to_string(static_cast<int>(reply.type));
  switch (reply.type) {
    case FrameType::versionReply:
      return reply.payload == HelperConstants::version ? "" : "version " + reply.payload;
    case FrameType::codeReply: {
      auto code = parseCodeReply(reply.payload);
      if (!code) return "malformed code reply";
      return *code == planned.code ? "" : "code " + std::to_string(*code) + ", expected " + std::to_string(planned.code);
    }
    case FrameType::snapshotReply: {
      auto json = parseSnapshotReply(reply.payload);
      if (!json) return "malformed snapshot reply";
      return checkSnapshot(*json, target);
    }
    default:
      return "unexpected reply";
  }
}

struct ClientResult {
  int connectAttempts = 0;
  bool connected = false;
  long sent = 0;
  long replied = 0;
  long lost = 0;
  long mismatched = 0;
  std::vector<double> versionMicros;
  std::string firstFault;
};

class LoadRun {
 public:
  LoadRun(const Options& options, const std::string& socket, pid_t target, ReplyCode flushCode)
      : options_(options), socket_(socket), target_(target), flushCode_(flushCode),
        connected_(options.clients),
        deadline_(Clock::now() + std::chrono::seconds(options.deadlineSeconds)) {}

  std::vector<ClientResult> run(const std::function<void()>& whileAllConnected, double& seconds) {
    std::vector<ClientResult> results(static_cast<std::size_t>(options_.clients));
    std::vector<std::thread> threads;
    std::latch start(1);
    for (int i = 0; i < options_.clients; ++i) {
      threads.emplace_back([&, i] { client(i, results[static_cast<std::size_t>(i)], start); });
    }
    connected_.wait();
    whileAllConnected();
    auto began = Clock::now();
    start.count_down();
    for (auto& thread : threads) thread.join();
    seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return results;
  }

 private:
  Kind kindAt(std::size_t position) const {
    Kind kind = kMix[position % std::size(kMix)];
    return options_.withoutTools && kind == Kind::flush ? Kind::version : kind;
  }

  int msLeft() const {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count()));
  }

  std::unique_ptr<RawConnection> connect(ClientResult& result) {
    for (int backoff = 1;; backoff = std::min(backoff * 2, 200)) {
      ++result.connectAttempts;
      // All clients connect at once, far past the helper's pending admissions: those past it wait.
      auto connection = std::make_unique<RawConnection>(RawConnection::connectSocket(socket_));
      Handshake outcome = connection->handshake(std::min(kHandshakeWaitMs, msLeft()));
      if (outcome == Handshake::admitted) return connection;
      // A refusal is a fault (the run fails on it), but the client tries again, as a real one would.
      if (msLeft() == 0) {
        result.firstFault = "could not connect before the deadline";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
    }
  }

  // Even clients speak the protocol themselves and match every reply by its id; odd ones go
  // through the client library, as the application does, and check each callback runs once.
  void client(int index, ClientResult& result, std::latch& start) {
    if (index % 2 == 1) return clientViaLibrary(index, result, start);
    auto connection = connect(result);
    result.connected = connection != nullptr;
    connected_.count_down();
    start.wait();
    if (!connection) {
      result.lost = options_.requests;
      return;
    }
    std::map<std::uint64_t, std::pair<Planned, Clock::time_point>> outstanding;
    std::uint64_t nextId = 1;
    const std::uint64_t lastId = static_cast<std::uint64_t>(options_.requests);
    auto fault = [&](const std::string& what) {
      ++result.mismatched;
      if (result.firstFault.empty()) result.firstFault = what;
    };
    while (nextId <= lastId || !outstanding.empty()) {
      // Keep the window full; the requests of one batch go in one write.
      std::string batch;
      while (nextId <= lastId && outstanding.size() < static_cast<std::size_t>(options_.window)) {
        Kind kind = kindAt(static_cast<std::size_t>(index) + nextId);
        Planned planned = plan(kind, nextId, target_, index, flushCode_);
        batch += encodeFrame(planned.frame);
        outstanding.emplace(nextId, std::make_pair(std::move(planned), Clock::now()));
        ++nextId;
        ++result.sent;
      }
      if (!batch.empty() && !connection->send(batch)) break;
      auto reply = connection->next(msLeft());
      if (!reply) break;
      auto found = outstanding.find(reply->requestId);
      if (found == outstanding.end()) {
        // Not an id in flight: a reply for an unknown request, or a second reply.
        fault("reply with id " + std::to_string(reply->requestId) + " that is not awaited");
        continue;
      }
      ++result.replied;
      if (std::string why = checkReply(found->second.first, *reply, target_); !why.empty()) {
        fault("id " + std::to_string(reply->requestId) + ": " + why);
      } else if (reply->type == FrameType::versionReply) {
        result.versionMicros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - found->second.second).count());
      }
      outstanding.erase(found);
    }
    result.lost += static_cast<long>(outstanding.size()) + static_cast<long>(lastId + 1 - nextId);
    if (!outstanding.empty() && result.firstFault.empty()) {
      result.firstFault = connection->closed() ? "the helper closed the connection" : "replies stopped coming";
    }
  }

  std::unique_ptr<HelperClient> connectViaLibrary(ClientResult& result) {
    for (int backoff = 1;; backoff = std::min(backoff * 2, 200)) {
      ++result.connectAttempts;
      ConnectOptions options;
      options.socketPath = socket_;
      options.handshakeTimeout = std::chrono::milliseconds(std::min(kHandshakeWaitMs, msLeft()));
      auto connected = HelperClient::connect(options);
      if (connected) return std::move(*connected);
      if (msLeft() == 0) {
        result.firstFault = "could not connect before the deadline: " + connected.error().message;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
    }
  }

  void clientViaLibrary(int index, ClientResult& result, std::latch& start) {
    auto client = connectViaLibrary(result);
    result.connected = client != nullptr;
    connected_.count_down();
    start.wait();
    if (!client) {
      result.lost = options_.requests;
      return;
    }
    std::mutex mutex;
    std::condition_variable changed;
    int outstanding = 0;
    bool done = false;
    std::vector<int> calls(static_cast<std::size_t>(options_.requests), 0);
    // Runs on the client's reader thread for every callback.
    auto finish = [&](int n, const std::string& why, Clock::time_point sentAt, bool isVersion) {
      std::lock_guard lock(mutex);
      if (done) return;
      if (++calls[static_cast<std::size_t>(n)] > 1) {
        ++result.mismatched;
        if (result.firstFault.empty()) result.firstFault = "request " + std::to_string(n) + " called back twice";
        return;
      }
      ++result.replied;
      --outstanding;
      if (!why.empty()) {
        ++result.mismatched;
        if (result.firstFault.empty()) result.firstFault = "request " + std::to_string(n) + ": " + why;
      } else if (isVersion) {
        result.versionMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
      }
      changed.notify_all();
    };
    auto codeCheck = [&](int n, ReplyCode expected, Clock::time_point sentAt) {
      return [&finish, n, expected, sentAt](Result<ReplyCode> code) {
        if (!code) return finish(n, "error: " + code.error().message, sentAt, false);
        finish(n, *code == expected ? "" : "code " + std::to_string(*code) + ", expected " + std::to_string(expected),
               sentAt, false);
      };
    };
    for (int n = 0; n < options_.requests; ++n) {
      {
        std::unique_lock lock(mutex);
        if (!changed.wait_until(lock, deadline_, [&] { return outstanding < options_.window; })) break;
        ++outstanding;
        ++result.sent;
      }
      Kind kind = kindAt(static_cast<std::size_t>(index) + static_cast<std::size_t>(n) + 1);
      ReplyCode expected = plan(kind, 0, target_, index, flushCode_).code;
      auto sentAt = Clock::now();
      switch (kind) {
        case Kind::version:
          client->version([&finish, n, sentAt](Result<std::string> version) {
            if (!version) return finish(n, "error: " + version.error().message, sentAt, true);
            finish(n, *version == HelperConstants::version ? "" : "version " + *version, sentAt, true);
          });
          break;
        case Kind::sample:
          client->sampleProcesses([&finish, n, sentAt, target = target_](Result<std::optional<std::string>> json) {
            if (!json) return finish(n, "error: " + json.error().message, sentAt, false);
            finish(n, checkSnapshot(*json, target), sentAt, false);
          });
          break;
        case Kind::flush:
          client->flushDNS(codeCheck(n, expected, sentAt));
          break;
        case Kind::signalRefused:
          // No signal of the library's: the number the helper must refuse, sent on purpose.
          client->sendSignal(static_cast<WireSignal>(0), target_, codeCheck(n, expected, sentAt));
          break;
        case Kind::signalCont:
          client->sendSignal(WireSignal::resume, target_, codeCheck(n, expected, sentAt));
          break;
        case Kind::signalInit:
          client->sendSignal(WireSignal::terminate, 1, codeCheck(n, expected, sentAt));
          break;
        case Kind::priority:
          client->setPriority(index % 20, target_, codeCheck(n, expected, sentAt));
          break;
        case Kind::priorityOut:
          client->setPriority(21, target_, codeCheck(n, expected, sentAt));
          break;
        case Kind::daemonApple:
          client->setLaunchDaemon(std::string("com.apple.x"), true, codeCheck(n, expected, sentAt));
          break;
        case Kind::daemonNone:
          client->setLaunchDaemon(std::nullopt, false, codeCheck(n, expected, sentAt));
          break;
        case Kind::daemonSpace:
          client->setLaunchDaemon(std::string("org.example a"), true, codeCheck(n, expected, sentAt));
          break;
      }
    }
    {
      std::unique_lock lock(mutex);
      changed.wait_until(lock, deadline_, [&] { return outstanding == 0; });
      result.lost += options_.requests - result.replied;
      if (result.lost > 0 && result.firstFault.empty()) result.firstFault = "replies stopped coming";
      done = true;
    }
    // Pending callbacks fail now, and are ignored: the counts are taken.
    client.reset();
  }

  const Options& options_;
  std::string socket_;
  pid_t target_;
  ReplyCode flushCode_;
  std::latch connected_;
  Clock::time_point deadline_;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// One short connection: the flush status this machine gives (its resolver tool's, or -1 without it).
std::optional<ReplyCode> warmUp(const std::string& socket, pid_t target, std::string& error) {
  RawConnection connection(RawConnection::connectSocket(socket));
  if (connection.handshake(kHandshakeWaitMs) != Handshake::admitted) {
    error = "warm-up client not admitted";
    return std::nullopt;
  }
  std::string bytes = encodeFrame(makeVersion(1)) + encodeFrame(makeSampleProcesses(2)) + encodeFrame(makeFlushDNS(3));
  if (!connection.send(bytes)) {
    error = "warm-up send failed";
    return std::nullopt;
  }
  std::optional<ReplyCode> flush;
  for (int i = 0; i < 3; ++i) {
    auto reply = connection.next(kHandshakeWaitMs);
    if (!reply) {
      error = "warm-up reply missing";
      return std::nullopt;
    }
    if (reply->requestId == 3 && reply->type == FrameType::codeReply) {
      if (auto code = parseCodeReply(reply->payload)) flush = *code;
    } else if (reply->requestId == 2) {
      if (std::string why = checkReply({makeSampleProcesses(2), FrameType::snapshotReply}, *reply, target); !why.empty()) {
        error = "warm-up snapshot: " + why;
        return std::nullopt;
      }
    }
  }
  if (!flush) error = "warm-up flush reply missing";
  return flush;
}

// Unsigned peers of another user flooding the helper's socket (fault-peer's flood mode, run
// through setpriv), from construction until finish().
class Flood {
 public:
  Flood(int connections, const std::string& socket, const std::string& helperDirectory) {
    if (connections == 0) return;
    if (!canRunAsOtherUser()) {
      error_ = "--flood needs root and setpriv";
      return;
    }
    // An unsigned copy where the other user can run it, whatever the build tree's permissions.
    std::string copy = dir_.file("fault-peer");
    if (std::string why = makePeerCopy(testProgram("fault-peer"), copy, "", ""); !why.empty()) {
      error_ = why;
      return;
    }
    if (!openToOtherUsers(dir_.path()) || !openToOtherUsers(helperDirectory) ||
        ::chmod(socket.c_str(), 0666) != 0) {
      error_ = std::string("cannot open the socket to another user: ") + std::strerror(errno);
      return;
    }
    peer_ = ChildProcess::start(asOtherUser({copy, "flood", socket, std::to_string(connections)}));
    if (!peer_) error_ = "cannot start the flood";
  }

  const std::string& error() const { return error_; }
  bool running() const { return peer_ != nullptr; }

  // Stops the flood; empty when it ran and none of its connections was challenged, else why not.
  std::string finish() {
    if (!peer_) return error_;
    peer_->closeStdin();
    int status = peer_->wait();
    std::string output = peer_->remainingOutput();
    report_ = output.empty() ? "no report" : output.substr(0, output.find('\n'));
    if (status != 0) return "the flood ended with status " + std::to_string(status) + ": " + report_;
    return "";
  }
  const std::string& report() const { return report_; }

 private:
  TempDir dir_{"pelio-flood"};
  std::unique_ptr<ChildProcess> peer_;
  std::string error_;
  std::string report_;
};

// Polls until the helper's non-/proc descriptors and threads are back at the baseline.
bool waitForBaseline(pid_t pid, const Resources& baseline, Resources& now, std::chrono::seconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    now = measure(pid);
    if (now.valid() && now.otherDescriptors() <= baseline.otherDescriptors() && now.threads <= baseline.threads) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int runLoad(const Options& options) {
  HelperHarness helper;
  if (!helper.started()) {
    std::cerr << "pelio-load-test: the helper did not start: " << helper.error() << "\n";
    return kExitFailed;
  }
  auto target = ChildProcess::start({testProgram("peer-idle")});
  if (!target || target->readLine() != "ready") {
    std::cerr << "pelio-load-test: the target child did not start\n";
    return kExitFailed;
  }

  Resources before = measure(helper.pid());
  std::string error;
  auto flushCode = warmUp(helper.socketPath(), target->pid(), error);
  if (!flushCode) {
    std::cerr << "pelio-load-test: " << error << "\n";
    return kExitFailed;
  }
  // The baseline is taken once the warm-up connection has gone, after the first snapshot has
  // opened the process source's files and warmed the allocator.
  Resources baseline;
  if (!waitForBaseline(helper.pid(), before, baseline, std::chrono::seconds(30))) {
    std::cerr << "pelio-load-test: the warm-up connection did not go: " << describe(baseline) << "\n";
    return kExitFailed;
  }

  Flood flood(options.flood, helper.socketPath(), helper.directory());
  if (!flood.error().empty()) {
    std::cerr << "pelio-load-test: " << flood.error() << "\n";
    return kExitFailed;
  }
  Resources loaded;
  double seconds = 0;
  LoadRun load(options, helper.socketPath(), target->pid(), *flushCode);
  auto results = load.run([&] { loaded = measure(helper.pid()); }, seconds);
  std::string floodFault = flood.finish();

  long sent = 0, replied = 0, lost = 0, mismatched = 0, attempts = 0, unconnected = 0;
  std::vector<double> versionMicros;
  std::string firstFault;
  for (const auto& result : results) {
    sent += result.sent;
    replied += result.replied;
    lost += result.lost;
    mismatched += result.mismatched;
    attempts += result.connectAttempts;
    if (!result.connected) ++unconnected;
    versionMicros.insert(versionMicros.end(), result.versionMicros.begin(), result.versionMicros.end());
    if (firstFault.empty()) firstFault = result.firstFault;
  }

  Resources after;
  bool returned = waitForBaseline(helper.pid(), baseline, after, std::chrono::seconds(30));
  // The helper keeps the free room of the last snapshots while they may still come, and gives it
  // back at its first idle look, a few seconds after the last one: memory is judged after that.
  const long memoryLimitKiB = baseline.residentKiB + options.rssSlackMiB * 1024;
  bool memoryReturned = after.residentKiB <= memoryLimitKiB;
  for (auto deadline = Clock::now() + std::chrono::seconds(30); returned && !memoryReturned && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = measure(helper.pid());
    memoryReturned = after.valid() && after.residentKiB <= memoryLimitKiB;
  }

  // A fresh client is still served.
  RawConnection fresh(RawConnection::connectSocket(helper.socketPath()));
  bool freshServed = false;
  if (fresh.handshake(kHandshakeWaitMs) == Handshake::admitted && fresh.sendFrame(makeVersion(1))) {
    auto reply = fresh.next(kHandshakeWaitMs);
    freshServed = reply && reply->type == FrameType::versionReply && reply->payload == HelperConstants::version;
  }
  bool alive = helper.running();

  std::printf("clients                 %d x %d requests (window %d%s)\n", options.clients, options.requests,
              options.window, options.withoutTools ? ", no tool runs" : "");
  std::printf("connect attempts        %ld for %d clients (%ld not connected)\n", attempts, options.clients, unconnected);
  if (options.flood > 0) {
    std::printf("flood                   %d unsigned connections at once: %s%s%s\n", options.flood,
                flood.report().c_str(), floodFault.empty() ? "" : "; ", floodFault.c_str());
  }
  std::printf("requests sent           %ld, replies %ld in %.3f s\n", sent, replied, seconds);
  std::printf("requests per second     %.0f\n", seconds > 0 ? static_cast<double>(replied) / seconds : 0.0);
  std::printf("version latency         p50 %.0f us, p99 %.0f us, max %.0f us (%zu samples)\n",
              percentile(versionMicros, 0.5), percentile(versionMicros, 0.99), percentile(versionMicros, 1.0),
              versionMicros.size());
  std::printf("lost replies            %ld\n", lost);
  std::printf("mismatched replies      %ld%s%s\n", mismatched, firstFault.empty() ? "" : "; first fault: ",
              firstFault.c_str());
  std::printf("helper before           %s\n", describe(baseline).c_str());
  std::printf("helper with clients     %s\n", describe(loaded).c_str());
  std::printf("helper after            %s\n", describe(after).c_str());
  std::printf("resources returned      %s (memory %s, slack %ld MiB)\n", returned ? "yes" : "NO",
              memoryReturned ? "within slack" : "NOT within slack", options.rssSlackMiB);
  std::printf("fresh client served     %s; helper running %s\n", freshServed ? "yes" : "NO", alive ? "yes" : "NO");
  std::fflush(stdout);

  bool ok = lost == 0 && mismatched == 0 && unconnected == 0 && attempts == options.clients && floodFault.empty() &&
            returned && memoryReturned && freshServed && alive;
  if (!ok) std::fprintf(stderr, "pelio-load-test: FAILED\n");
  if (!ok || options.showHelperOutput) {
    // Stopped first so that everything it wrote is in the log.
    helper.stop();
    std::fprintf(stderr, "helper exit status %d\n%s\n", helper.exitStatus(), helper.error().c_str());
  }
  return ok ? 0 : kExitFailed;
}

// Signs a copy of this program with the development identity and runs it: the helper admits only
// signed clients. The copy's exit status is ours.
int runSignedCopy(int argc, char** argv) {
  TempDir dir("pelio-load");
  if (dir.path().empty()) {
    std::cerr << "pelio-load-test: cannot make a temp dir\n";
    return kExitFailed;
  }
  std::error_code failed;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", failed).string();
  if (failed) {
    std::cerr << "pelio-load-test: cannot find this program: " << failed.message() << "\n";
    return kExitFailed;
  }
  std::string copy = dir.file("pelio-load-test");
  if (std::string why = makePeerCopy(self, copy, "dev", clientIdentifier()); !why.empty()) {
    std::cerr << "pelio-load-test: " << why << "\n";
    return kExitFailed;
  }
  std::vector<std::string> args = {copy};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  args.emplace_back(kSignedCopyFlag);
  std::vector<char*> argvCopy;
  for (auto& arg : args) argvCopy.push_back(arg.data());
  argvCopy.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argvCopy.data(), environ); rc != 0) {
    std::cerr << "pelio-load-test: cannot start the signed copy: " << std::strerror(rc) << "\n";
    return kExitFailed;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::cerr << "pelio-load-test: the signed copy ended by signal " << WTERMSIG(status) << "\n";
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    usage(std::cerr);
    return kExitUsage;
  }
  if (!options->signedCopy) return runSignedCopy(argc, argv);
  return runLoad(*options);
}
