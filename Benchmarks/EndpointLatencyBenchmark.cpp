// Round-trip latency of a version request through the real helper, against a bare Unix-socket echo
// of the same frame sizes measured in the same run.
//
// The helper admits only signed clients, so the program first copies itself to a temp dir, signs
// the copy with the build's development identity and re-runs the copy. The build directory is
// found from this executable's own path (BUILD/Benchmarks/NAME). Unless told otherwise it runs 9
// repetitions of each, interleaved at random, so that both see the same load; every reply is
// checked byte for byte, and a wrong one ends the run with an error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PelioPlatform/CodeSignature.h"
#include "pelio-codesign/Signing.h"
#include "PelioShared/HelperProtocol.h"
#include "PelioShared/WireProtocol.h"
#include "Support/Files.h"
#include "Support/UnixSocket.h"

extern char** environ;

namespace {

constexpr const char* kSignedFlag = "--signed-copy";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "EndpointLatencyBenchmark: %s\n", message.c_str());
  std::exit(1);
}

std::string selfPath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) fail("readlink /proc/self/exe failed");
  return std::string(buffer, static_cast<std::size_t>(n));
}

using pelio::testing::readWholeFile;
using pelio::testing::sendAll;

bool readExactly(int fd, char* buffer, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    ssize_t n = ::recv(fd, buffer + at, size - at, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

const std::string kRequest = pelio::encodeFrame(pelio::makeVersion(1));
const std::string kReply = pelio::encodeFrame(pelio::makeVersionReply(1, pelio::HelperConstants::version));

int helperFd = -1;
int echoFd = -1;

// Connects to the helper and answers its challenge; -1 when it does not admit us.
int connectAdmitted(const std::string& socket) {
  int fd = pelio::testing::connectUnixSocket(socket);
  if (fd < 0) return -1;
  char header[4 + pelio::kFrameHeaderBytes + pelio::kNonceBytes];
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 10'000) <= 0 || !readExactly(fd, header, sizeof(header))) {
    ::close(fd);
    return -1;
  }
  std::string nonce(header + 4 + pelio::kFrameHeaderBytes, pelio::kNonceBytes);
  if (!sendAll(fd, pelio::encodeFrame(pelio::makeChallengeResponse(nonce)))) return -1;
  return fd;
}

// One request and its reply on fd; false when the connection fails or the reply is not the one
// expected, so that a fast wrong answer never counts.
bool roundTrip(int fd, benchmark::State& state, const char* who) {
  char reply[64];
  static_assert(sizeof reply >= 16, "room for the version reply");
  if (kReply.size() > sizeof reply) {
    state.SkipWithError("the reply frame is larger than the buffer");
    return false;
  }
  if (!sendAll(fd, kRequest) || !readExactly(fd, reply, kReply.size())) {
    state.SkipWithError((std::string(who) + " connection failed").c_str());
    return false;
  }
  if (std::memcmp(reply, kReply.data(), kReply.size()) != 0) {
    state.SkipWithError((std::string(who) + " sent a wrong reply").c_str());
    return false;
  }
  return true;
}

void BM_VersionThroughHelper(benchmark::State& state) {
  for (auto _ : state) {
    if (!roundTrip(helperFd, state, "helper")) break;
  }
}
BENCHMARK(BM_VersionThroughHelper)->UseRealTime();

// The same request and reply sizes through a process that only echoes a canned reply.
void BM_BareUnixSocketEcho(benchmark::State& state) {
  for (auto _ : state) {
    if (!roundTrip(echoFd, state, "echo")) break;
  }
}
BENCHMARK(BM_BareUnixSocketEcho)->UseRealTime();

// Runs in a child: answers every request-sized read with the reply frame, one connection.
[[noreturn]] void serveEcho(int listening) {
  int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  char request[64];
  while (fd >= 0 && readExactly(fd, request, kRequest.size()) && sendAll(fd, kReply)) {
  }
  ::_exit(0);
}

// Keeps each benchmark's time per iteration so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0) perIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

int runSigned(int argc, char** argv, const std::string& buildDir) {
  namespace fs = std::filesystem;
  std::string dir = fs::path(selfPath()).parent_path().string();
  std::string helperSocket = dir + "/helper.sock";
  std::string echoSocket = dir + "/echo.sock";

  int listening = pelio::testing::listenUnixSocket(echoSocket, 4);
  if (listening < 0) fail("echo socket");
  pid_t echoPid = ::fork();
  if (echoPid == 0) serveEcho(listening);
  ::close(listening);

  std::string helper = buildDir + "/Sources/pelio-helper";
  std::vector<std::string> args = {"/usr/bin/systemd-socket-activate", "-l", helperSocket, helper};
  std::vector<char*> spawnArgv;
  for (auto& arg : args) spawnArgv.push_back(arg.data());
  spawnArgv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t helperPid = -1;
  if (::posix_spawn(&helperPid, spawnArgv[0], &actions, nullptr, spawnArgv.data(), environ) != 0) {
    fail("cannot start the helper");
  }
  posix_spawn_file_actions_destroy(&actions);

  for (int attempt = 0; attempt < 2000 && helperFd < 0; ++attempt) {
    helperFd = connectAdmitted(helperSocket);
    if (helperFd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  echoFd = pelio::testing::connectUnixSocket(echoSocket);
  int status = 0;
  if (helperFd < 0 || echoFd < 0) {
    ::kill(helperPid, SIGKILL);
    ::kill(echoPid, SIGKILL);
    ::waitpid(helperPid, &status, 0);
    ::waitpid(echoPid, &status, 0);
    fail("the helper did not admit the signed benchmark (or the echo server did not start)");
  }

  // Repeated and interleaved unless the command line says otherwise.
  std::vector<char*> withDefaults(argv, argv + argc);
  const auto given = [&](const char* prefix) {
    for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
  };
  static char repetitions[] = "--benchmark_repetitions=9";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  if (!given("--benchmark_repetitions")) withDefaults.push_back(repetitions);
  if (!given("--benchmark_enable_random_interleaving")) withDefaults.push_back(interleaving);
  int withDefaultsCount = static_cast<int>(withDefaults.size());
  withDefaults.push_back(nullptr);
  benchmark::Initialize(&withDefaultsCount, withDefaults.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With repetitions the medians are compared, else the single runs.
  auto timeOf = [&](const std::string& name) {
    auto found = reporter.perIteration.find(name + "/real_time_median");
    if (found == reporter.perIteration.end()) found = reporter.perIteration.find(name + "/real_time");
    return found == reporter.perIteration.end() ? 0.0 : found->second;
  };
  double helperTime = timeOf("BM_VersionThroughHelper");
  double echoTime = timeOf("BM_BareUnixSocketEcho");
  if (helperTime > 0 && echoTime > 0) {
    std::printf("version round trip through the helper / bare echo: %.2f\n", helperTime / echoTime);
  }

  ::close(helperFd);
  ::close(echoFd);
  ::kill(helperPid, SIGTERM);
  ::waitpid(helperPid, &status, 0);
  ::waitpid(echoPid, &status, 0);
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc >= 3 && std::string(argv[1]) == kSignedFlag) {
    std::string buildDir = argv[2];
    // Drop our two arguments before the benchmark library reads the rest.
    std::vector<char*> rest = {argv[0]};
    for (int i = 3; i < argc; ++i) rest.push_back(argv[i]);
    int restCount = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    int code = runSigned(restCount, rest.data(), buildDir);
    std::error_code ignored;
    fs::remove_all(fs::path(selfPath()).parent_path(), ignored);
    return code;
  }

  std::string self = selfPath();
  std::string buildDir = fs::path(self).parent_path().parent_path().string();
  std::string identity = buildDir + "/identity/dev";
  char pattern[] = "/tmp/pelio-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
  std::string copy = std::string(pattern) + "/EndpointLatencyBenchmark";
  std::error_code error;
  fs::copy_file(self, copy, error);
  if (error) fail("copy: " + error.message());
  ::chmod(copy.c_str(), 0755);
  pelio::platform::SigningIdentity signer{readWholeFile(identity + "/signing-key.pem"),
                                          readWholeFile(identity + "/signing-cert.pem"),
                                          readWholeFile(identity + "/chain.pem")};
  auto signedCopy =
      pelio::platform::signFile(copy, signer, std::string(pelio::HelperConstants::bundleIdentifier));
  if (!signedCopy) fail("signing the copy: " + signedCopy.error().message);
  // The helper admits only the client group's set-group-ID programs: the copy takes the group of the
  // build's pelioctl, as the build gives it.
  struct stat client {};
  if (::stat((buildDir + "/Sources/pelioctl").c_str(), &client) != 0) fail("no pelioctl in the build to take the group of");
  if (::chown(copy.c_str(), static_cast<uid_t>(-1), client.st_gid) != 0 || ::chmod(copy.c_str(), 02755) != 0) {
    fail(std::string("making the copy set-group-ID: ") + std::strerror(errno));
  }

  std::vector<std::string> args = {copy, kSignedFlag, buildDir};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> execArgv;
  for (auto& arg : args) execArgv.push_back(arg.data());
  execArgv.push_back(nullptr);
  ::execv(copy.c_str(), execArgv.data());
  fail(std::string("exec of the signed copy: ") + std::strerror(errno));
}
