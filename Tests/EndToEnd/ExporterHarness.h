// Runs the built pelio-exporter on a socket handed over as the service manager would, and the real
// Prometheus server scraping it, for end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/Spawn.h"
#include "Support/TempDir.h"

extern char** environ;

namespace pelio::testing {

inline std::string exporterPath() { return std::string(PELIO_BUILD_DIR) + "/Sources/pelio-exporter"; }

inline std::string readWhole(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Ends a child of ours (SIGTERM, SIGKILL after a grace period) and reaps it.
inline void endChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid = -1;
}

// The exporter with a listening socket on 127.0.0.1 (a free port the kernel picks) passed as
// descriptor 3 with LISTEN_FDS and LISTEN_PID, as systemd's socket unit passes it.
class ExporterProcess {
 public:
  explicit ExporterProcess(std::vector<std::string> flags) : dir_("pelio-exporter") { start(std::move(flags)); }
  ~ExporterProcess() { stop(); }
  ExporterProcess(const ExporterProcess&) = delete;
  ExporterProcess& operator=(const ExporterProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string output() const { return readWhole(dir_.file("exporter.log")); }

  // True while it has not exited (reaps it when it has).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void stop() { endChild(pid_); }

 private:
  void start(std::vector<std::string> flags) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1024) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      error_ = std::string("listening socket: ") + std::strerror(errno);
      if (listener >= 0) ::close(listener);
      return;
    }
    port_ = ntohs(address.sin_port);

    std::vector<std::string> words{exporterPath()};
    words.insert(words.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string log = dir_.file("exporter.log");
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    char listenPid[32] = "LISTEN_PID=";
    char listenFds[] = "LISTEN_FDS=1";
    char* envp[] = {listenPid, listenFds, nullptr};
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // LISTEN_PID names the child itself, which only it knows before exec.
      char digits[16];
      int count = 0;
      for (pid_t self = ::getpid(); self > 0; self /= 10) digits[count++] = static_cast<char>('0' + self % 10);
      char* at = listenPid + std::strlen("LISTEN_PID=");
      while (count > 0) *at++ = digits[--count];
      *at = '\0';
      ::dup2(nullFd, 0);
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
      // dup2 clears close-on-exec on descriptor 3; when the socket already is 3, it is cleared by hand.
      if (listener == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(listener, 3);
      }
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    ::close(listener);
    ::close(logFd);
    ::close(nullFd);
    if (pid < 0) {
      error_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    pid_ = pid;
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// The Prometheus server of the prometheus package on a free loopback port, with its storage in a
// temporary directory, scraping every second: one plain target (job "pelio"), or the jobs given.
class PrometheusServer {
 public:
  explicit PrometheusServer(std::uint16_t targetPort)
      : PrometheusServer("  - job_name: pelio\n    static_configs:\n      - targets: ['127.0.0.1:" +
                         std::to_string(targetPort) + "']\n") {}
  // The entries of scrape_configs, as YAML lines indented by two.
  explicit PrometheusServer(const std::string& scrapeConfigs) : dir_("pelio-prometheus") { start(scrapeConfigs); }
  ~PrometheusServer() { endChild(pid_); }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  static bool installed() { return ::access("/usr/bin/prometheus", X_OK) == 0; }

  // Its API port once it listens; 0 when it did not start.
  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  std::string output() const { return readWhole(dir_.file("prometheus.log")); }
  // Where files the configuration names may be put.
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  void start(const std::string& scrapeConfigs) {
    std::ofstream(dir_.file("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        << "scrape_configs:\n"
        << scrapeConfigs;
    std::vector<std::string> words{"/usr/bin/prometheus",
                                   "--config.file=" + dir_.file("prometheus.yml"),
                                   "--storage.tsdb.path=" + dir_.file("data"),
                                   "--web.listen-address=127.0.0.1:0",
                                   "--log.level=info"};
    const pid_t pid = spawnLogged(std::move(words), dir_.file("prometheus.log"));
    if (pid < 0) {
      error_ = std::string("posix_spawn prometheus: ") + std::strerror(errno);
      return;
    }
    pid_ = pid;
    // It says where it listens once it does; the deadline only guards against a server that never does.
    const std::regex listening("msg=\"Listening on\" address=127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch found;
      const std::string log = output();
      if (std::regex_search(log, found, listening)) {
        port_ = static_cast<std::uint16_t>(std::stoi(found[1].str()));
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "prometheus exited:\n" + log;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "prometheus never listened:\n" + output();
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace pelio::testing
