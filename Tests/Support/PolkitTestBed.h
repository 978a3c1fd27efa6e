// A real polkitd on a private system bus, seen only by this test process and its children.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PelioPlatform/linux/ProcParsers.h"
#include "PelioBuildConfig.h"
#include "Support/BusMonitor.h"
#include "Support/Files.h"
#include "Support/TempDir.h"

namespace pelio::testing {

// The prefix of the helper's polkit actions, as the packaging generates them.
inline std::string polkitAction(const std::string& name) { return PELIO_MAKER_PREFIX ".pelio.helper." + name; }

// A process of the given user that only waits, for a subject of authorization checks: its pid,
// start time and pidfd. Killed and reaped on destruction.
class SubjectProcess {
 public:
  explicit SubjectProcess(uid_t uid) : uid_(uid) {
    // The credentials change right after fork: the child says when it runs as uid, so a check
    // sees the user it is meant to.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(127);
      }
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(126);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (pid_ < 0) {
      ::close(ready[0]);
      return;
    }
    // The poll's limit only guards against a hang.
    pollfd readable{ready[0], POLLIN, 0};
    char byte = 0;
    const bool changed = ::poll(&readable, 1, 30'000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!changed) return;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    auto stat = platform::parseProcStat(readWholeFile("/proc/" + std::to_string(pid_) + "/stat"));
    if (stat) startTime_ = stat->startTimeTicks;
  }
  ~SubjectProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  SubjectProcess(const SubjectProcess&) = delete;
  SubjectProcess& operator=(const SubjectProcess&) = delete;

  bool started() const { return pid_ > 0 && pidfd_ >= 0 && startTime_ != 0; }
  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  int pidfd() const { return pidfd_; }
  std::uint64_t startTime() const { return startTime_; }

 private:
  uid_t uid_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::uint64_t startTime_ = 0;
};

// Starts dbus-daemon with a system-bus configuration of its own and polkitd on it, with the
// project's policy file and the given rules as the only ones polkitd reads.
//
// polkitd reads its actions and rules from fixed paths (/usr/share/polkit-1/actions,
// /etc/polkit-1/rules.d, /usr/share/polkit-1/rules.d), and clients find the system bus at
// /run/dbus/system_bus_socket. The first test bed moves this process into a mount namespace of its
// own with private propagation, and each one binds its directories over those paths there: the
// rest of the machine, other tests running at the same time included, never sees them. Children
// started afterwards (the daemons, a helper under test) share the view.
//
// polkitd 122 is started as root with --no-debug and drops to its own user (polkitd) by itself;
// the directories it reads must therefore be readable to that user.
class PolkitTestBed {
 public:
  static constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
  static constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

  // Why a test bed cannot be made here, or empty when it can.
  static std::string unavailableReason() {
    if (::geteuid() != 0) return "needs root (mount namespace, polkitd)";
    if (::access(kPolkitd, X_OK) != 0) return std::string("no ") + kPolkitd + " (package polkitd)";
    if (::access(kDbusDaemon, X_OK) != 0) return std::string("no ") + kDbusDaemon + " (package dbus-daemon)";
    return {};
  }

  explicit PolkitTestBed(const std::string& rules) : dir_("pelio-polkit") {
    if (dir_.path().empty()) {
      error_ = "no temp dir";
      return;
    }
    if (!prepareFiles(rules) || !enterNamespace() || !bindPaths() || !startBus() || !startPolkitd()) stop();
  }
  ~PolkitTestBed() { stop(); }
  PolkitTestBed(const PolkitTestBed&) = delete;
  PolkitTestBed& operator=(const PolkitTestBed&) = delete;

  bool started() const { return error_.empty(); }
  std::string error() const { return error_ + "\n" + diagnostics(); }
  // What the daemons printed and every message on the bus so far, for a test that waits in vain.
  std::string diagnostics() const {
    return "polkitd output:\n" + readWholeFile(dir_.file("polkitd.log")) + "dbus-daemon output:\n" +
           readWholeFile(dir_.file("dbus.log")) + "messages on the bus:\n" + (monitor_ ? monitor_->traffic() : "");
  }
  // The bus's address; the default system-bus path reaches it too, inside the namespace.
  std::string busAddress() const { return "unix:path=" + dir_.file("run/system_bus_socket"); }
  // A directory anyone may write, where rules can leave marks (polkit.spawn runs as polkitd).
  std::string marksDir() const { return dir_.file("marks"); }
  pid_t polkitdPid() const { return polkitd_; }

  // Stops polkitd and waits until it is gone; the bus stays up.
  void stopPolkitd() { stopChild(polkitd_); }

 private:
  bool fail(std::string what) {
    error_ = std::move(what) + (errno ? std::string(": ") + std::strerror(errno) : "");
    return false;
  }

  bool prepareFiles(const std::string& rules) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* sub : {"run", "actions", "rules", "no-rules", "marks"}) fs::create_directory(dir_.file(sub), ec);
    // polkitd, once it runs as its own user, must reach the actions and rules.
    for (const char* sub : {"", "/run", "/actions", "/rules", "/no-rules"}) ::chmod((dir_.path() + sub).c_str(), 0755);
    ::chmod(marksDir().c_str(), 01777);
    const std::string policy = std::string(PELIO_BUILD_DIR) + "/packaging/polkit/" PELIO_MAKER_PREFIX ".pelio.helper.policy";
    fs::copy_file(policy, dir_.file("actions/" PELIO_MAKER_PREFIX ".pelio.helper.policy"), ec);
    if (ec) return fail("copy " + policy + ": " + ec.message());
    writeWholeFile(dir_.file("rules/50-pelio-test.rules"), rules);
    writeWholeFile(dir_.file("bus.conf"),
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>system</type>\n"
                   "  <listen>unix:path=" + dir_.file("run/system_bus_socket") + "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow user=\"*\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "    <allow send_destination=\"*\"/>\n"
                   "    <allow receive_sender=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
    return true;
  }

  static bool enterNamespace() {
    static const bool entered = [] {
      if (::unshare(CLONE_NEWNS) != 0) return false;
      // Private propagation: nothing bound here reaches the parent namespace.
      return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    if (!entered) {
      errno = EPERM;
      return false;
    }
    return true;
  }

  // Makes target, when it is missing, inside this process's mount namespace alone: its parent is
  // covered there by an overlay of itself, so the directory appears in the overlay's upper layer and
  // nowhere on the machine (/run/dbus is missing where dbus never ran). Mounts under that parent
  // are hidden in this namespace from then on. The layers live as long as the process.
  static bool makeMountPoint(const std::string& target) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(target, ec)) return true;
    const std::string parent = fs::path(target).parent_path().string();
    if (!fs::is_directory(parent, ec)) return false;
    static TempDir layers("pelio-polkit-layers");
    static int count = 0;
    const std::string layer = layers.file(std::to_string(count++));
    if (layers.path().empty() || !fs::create_directories(layer + "/upper", ec) || !fs::create_directory(layer + "/work", ec)) {
      return false;
    }
    const std::string options = "lowerdir=" + parent + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    if (::mount("pelio-test", parent.c_str(), "overlay", 0, options.c_str()) != 0) return false;
    return ::mkdir(target.c_str(), 0755) == 0 || errno == EEXIST;
  }

  bool bindPaths() {
    const std::pair<std::string, const char*> binds[] = {
        {dir_.file("run"), "/run/dbus"},
        {dir_.file("actions"), "/usr/share/polkit-1/actions"},
        {dir_.file("rules"), "/etc/polkit-1/rules.d"},
        {dir_.file("no-rules"), "/usr/share/polkit-1/rules.d"},
    };
    for (const auto& [source, target] : binds) {
      if (!makeMountPoint(target)) return fail(std::string("make the mount point ") + target);
      if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        return fail(std::string("bind ") + source + " over " + target);
      }
      mounted_.push_back(target);
    }
    return true;
  }

  // Starts a daemon with stdout and stderr into the log, killed when this process dies. extraFd
  // becomes its descriptor 3 when it is not -1.
  pid_t spawn(std::vector<std::string> args, const std::string& log, int extraFd = -1) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // In this order because, in a test started without a standard input, the descriptors
      // opened before the fork may be any of 0 and 3: the log is placed before 0 is taken, and a
      // descriptor already at 3 would stay close-on-exec through dup2, so its flag is cleared.
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
      if (extraFd == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (extraFd >= 0) {
        ::dup2(extraFd, 3);
      }
      int devNull = ::open("/dev/null", O_RDONLY);
      if (devNull > 0) ::dup2(devNull, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (logFd >= 0) ::close(logFd);
    return pid;
  }

  bool startBus() {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe");
    bus_ = spawn({kDbusDaemon, "--config-file=" + dir_.file("bus.conf"), "--nofork", "--nopidfile",
                  "--print-address=3"},
                 dir_.file("dbus.log"), pipeFds[1]);
    ::close(pipeFds[1]);
    // It prints its address once it listens.
    std::string address;
    pollfd readable{pipeFds[0], POLLIN, 0};
    while (address.find('\n') == std::string::npos && ::poll(&readable, 1, 10000) > 0) {
      char buffer[256];
      ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      address.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    if (address.find('\n') == std::string::npos) {
      errno = 0;
      return fail("dbus-daemon did not start: " + readWholeFile(dir_.file("dbus.log")));
    }
    monitor_ = std::make_unique<BusMonitor>(busAddress());
    return true;
  }

  bool startPolkitd() {
    polkitd_ = spawn({kPolkitd, "--no-debug"}, dir_.file("polkitd.log"));
    if (polkitd_ <= 0) return fail("fork");
    // Ready once it owns its name on the bus; the deadline only guards against a hang (polkitd
    // reads its rules with a JavaScript engine, slow on a loaded machine).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (nameHasOwner("org.freedesktop.PolicyKit1")) return true;
      if (::waitpid(polkitd_, nullptr, WNOHANG) == polkitd_) {
        polkitd_ = -1;
        errno = 0;
        return fail("polkitd exited");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    errno = 0;
    return fail("polkitd did not take its name on the bus");
  }

  bool nameHasOwner(const char* name) const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool owned = false;
    if (sd_bus_set_address(bus, busAddress().c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
      sd_bus_message* reply = nullptr;
      int has = 0;
      if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
          sd_bus_message_read(reply, "b", &has) >= 0) {
        owned = has != 0;
      }
      sd_bus_message_unref(reply);
    }
    sd_bus_close_unref(bus);
    return owned;
  }

  // Asks the daemon to end, and kills it when it has not within 30 seconds; reaps it either way.
  static void stopChild(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool killed = false;
    for (;;) {
      const pid_t got = ::waitpid(pid, nullptr, killed ? 0 : WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR)) break;
      if (got == 0 && std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        killed = true;
      } else if (got == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    pid = -1;
  }

  void stop() {
    stopChild(polkitd_);
    stopChild(bus_);
    for (auto target = mounted_.rbegin(); target != mounted_.rend(); ++target) ::umount2(target->c_str(), MNT_DETACH);
    mounted_.clear();
  }

  TempDir dir_;
  std::string error_;
  std::vector<std::string> mounted_;
  pid_t bus_ = -1;
  pid_t polkitd_ = -1;
  // Ends by itself once the bus is gone; kept until then so that its record outlives a stop.
  std::unique_ptr<BusMonitor> monitor_;
};

}  // namespace pelio::testing
