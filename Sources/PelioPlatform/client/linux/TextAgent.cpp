// Starts the polkit text agent for this process and stops it again.
#include "PelioPlatform/client/TextAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "PelioPlatform/client/UniqueFd.h"

extern char** environ;

namespace pelio::platform {
namespace {

// The descriptor the agent closes once it has registered.
constexpr int kNotifyFd = 3;

// How long a stopped agent may take to end before it is killed.
constexpr std::chrono::seconds kStopGrace{2};

// Asks the agent to end, kills it if it has not within the grace, and reaps it.
void stopAndReap(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (;;) {
    pid_t gone = ::waitpid(pid, nullptr, WNOHANG);
    if (gone == pid || (gone < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

class TextAgentSession final : public AgentSession {
 public:
  explicit TextAgentSession(pid_t pid) : pid_(pid) {}
  // Not yet reaped, the agent keeps its pid even when it has ended, so the signal reaches no other.
  ~TextAgentSession() override { stopAndReap(pid_); }
  TextAgentSession(const TextAgentSession&) = delete;
  TextAgentSession& operator=(const TextAgentSession&) = delete;

 private:
  pid_t pid_;
};

// Waits until every writer of fd is gone (the agent closed its end, or exited) or the time is up.
bool waitForClose(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[64];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

class TextAgentStarter final : public AuthenticationAgentStarter {
 public:
  explicit TextAgentStarter(TextAgentOptions options) : options_(std::move(options)) {}

  std::unique_ptr<AgentSession> start() override {
    if (::isatty(options_.terminalFd) != 1) return nullptr;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    // --fallback: an agent the user's session already runs (a desktop's) keeps answering.
    std::vector<std::string> args = {options_.program, "--process", std::to_string(::getpid()), "--notify-fd",
                                     std::to_string(kNotifyFd), "--fallback"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options_.terminalFd != STDIN_FILENO) posix_spawn_file_actions_adddup2(&actions, options_.terminalFd, 0);
    // Onto a fixed number, close-on-exec cleared (glibc clears it even when the numbers match).
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), kNotifyFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // SIGTERM ends it even when this program was started with the signal ignored.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The agent gets the user's own group, not the client group this program runs with.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_RESETIDS | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, options_.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return nullptr;
    writeEnd.reset();

    auto session = std::make_unique<TextAgentSession>(pid);
    // Only the agent holds the write end now: it closes once the agent has registered, or when it
    // exits (no bus, no polkit), which leaves a session that only reaps it. Given up, the agent is
    // stopped and reaped with the session.
    if (!waitForClose(readEnd.get(), options_.readyWait)) return nullptr;
    return session;
  }

 private:
  TextAgentOptions options_;
};

}  // namespace

std::unique_ptr<AuthenticationAgentStarter> makeTextAuthenticationAgentStarter(TextAgentOptions options) {
  return std::make_unique<TextAgentStarter>(std::move(options));
}

}  // namespace pelio::platform
