// Authorization through polkit on the system bus.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <functional>
#include <string>

#include "PelioPlatform/Authority.h"
#include "PelioPlatform/UniqueFd.h"
#include "PelioShared/UnicodeText.h"

namespace pelio::platform {
namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kObjectPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
// CheckAuthorizationFlags.AllowUserInteraction.
constexpr std::uint32_t kAllowUserInteraction = 0x1;
// How long a cancellation may take to reach polkitd once the check is given up.
constexpr std::chrono::milliseconds kCancelGrace{1000};

using Clock = std::chrono::steady_clock;

struct BusCloser {
  // Closes without flushing: flushing blocks for as long as the other end does not read.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

enum class Wait : std::uint8_t { done, stopped, timedOut, broken };

// A D-Bus string must be valid UTF-8 and ends at a NUL: ill-formed bytes and NULs become U+FFFD,
// so that a process name in another encoding still reaches the agent, and the call never fails
// for it.
std::string busString(std::string_view text) {
  std::string out = repairUtf8(text);
  for (std::size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at)) {
    out.replace(at, 1, "\xEF\xBF\xBD");
  }
  return out;
}

// Runs the connection's work until done() holds, the deadline passes, stop is requested (wake
// becomes readable when it is) or the connection breaks. Never blocks past the deadline.
Wait runUntil(sd_bus* bus, const std::function<bool()>& done, Clock::time_point deadline, const std::stop_token& stop,
              int wake) {
  for (;;) {
    if (done()) return Wait::done;
    int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return done() ? Wait::done : Wait::broken;
    if (processed > 0) continue;
    if (done()) return Wait::done;
    if (stop.stop_requested()) return Wait::stopped;
    auto now = Clock::now();
    if (now >= deadline) return Wait::timedOut;

    int fd = sd_bus_get_fd(bus);
    int events = sd_bus_get_events(bus);
    if (fd < 0 || events < 0) return Wait::broken;
    auto waitFor = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    std::uint64_t busWake = 0;
    // The connection's own next deadline (an authentication step, a call's time-out), as an
    // absolute CLOCK_MONOTONIC time in microseconds.
    if (sd_bus_get_timeout(bus, &busWake) >= 0 && busWake != UINT64_MAX) {
      timespec monotonic{};
      ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
      std::uint64_t nowUsec = std::uint64_t(monotonic.tv_sec) * 1000000u + std::uint64_t(monotonic.tv_nsec) / 1000u;
      auto busWait = std::chrono::milliseconds(busWake > nowUsec ? (busWake - nowUsec + 999) / 1000 : 0);
      if (busWait < waitFor) waitFor = busWait;
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wake, POLLIN, 0}};
    int timeoutMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(waitFor.count(), INT_MAX));
    if (::poll(fds, wake >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR) return Wait::broken;
  }
}

struct PendingCheck {
  bool replied = false;
  AuthorizationDecision decision = AuthorizationDecision::failed;
};

// The reply to CheckAuthorization: (bba{ss}), is_authorized first. An error reply, such as the one
// for a subject whose pid now names another process, is a failure.
int onCheckReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingCheck*>(userdata);
  pending->replied = true;
  pending->decision = AuthorizationDecision::failed;
  if (sd_bus_message_is_method_error(reply, nullptr)) return 0;
  int authorized = 0;
  int challenge = 0;
  if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0) return 0;
  if (sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0) return 0;
  pending->decision = authorized ? AuthorizationDecision::allowed : AuthorizationDecision::denied;
  return 0;
}

int onCancelReply(sd_bus_message*, void* userdata, sd_bus_error*) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

// Appends the subject: a unix-process by pid, start time and uid, which every polkitd reads, and
// its pidfd, which newer ones use in place of the pid and older ones ignore.
int appendSubject(sd_bus_message* call, const AuthorizationSubject& subject) {
  auto pid = static_cast<std::uint32_t>(subject.pid);
  auto uid = static_cast<std::int32_t>(subject.uid);
  if (subject.pidfd >= 0) {
    return sd_bus_message_append(call, "(sa{sv})", "unix-process", 4, "pid", "u", pid, "start-time", "t",
                                 subject.startTime, "uid", "i", uid, "pidfd", "h", subject.pidfd);
  }
  return sd_bus_message_append(call, "(sa{sv})", "unix-process", 3, "pid", "u", pid, "start-time", "t",
                               subject.startTime, "uid", "i", uid);
}

int appendDetails(sd_bus_message* call, const AuthorizationDetails& details) {
  int r = sd_bus_message_open_container(call, 'a', "{ss}");
  for (const auto& [key, value] : details) {
    if (r < 0) return r;
    r = sd_bus_message_append(call, "{ss}", busString(key).c_str(), busString(value).c_str());
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(call);
}

class PolkitAuthority final : public Authority {
 public:
  PolkitAuthority(std::string busAddress, std::size_t maxInFlight)
      : busAddress_(std::move(busAddress)), maxInFlight_(std::max<std::size_t>(maxInFlight, 1)) {}

  AuthorizationDecision checkAuthorization(const AuthorizationSubject& subject, std::string_view actionId,
                                           const AuthorizationDetails& details, bool allowUserInteraction,
                                           std::chrono::milliseconds timeout, std::stop_token stop) override {
    // Every check holds a bus connection and often a person's attention: however many clients
    // ask, only so many run at once.
    if (inFlight_.fetch_add(1) >= maxInFlight_) {
      inFlight_.fetch_sub(1);
      return AuthorizationDecision::failed;
    }
    struct Leave {
      std::atomic<std::size_t>& count;
      ~Leave() { count.fetch_sub(1); }
    } leave{inFlight_};
    try {
      return check(subject, actionId, details, allowUserInteraction, timeout, stop);
    } catch (...) {
      return AuthorizationDecision::failed;
    }
  }

 private:
  // A connection of its own for every check: a check that waits minutes for a person to answer
  // an agent holds up no other, and no connection is ever shared between threads.
  Bus openBus() const {
    sd_bus* raw = nullptr;
    if (busAddress_.empty()) {
      if (sd_bus_open_system(&raw) < 0) return nullptr;
      return Bus(raw);
    }
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus bus(raw);
    if (sd_bus_set_address(raw, busAddress_.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0) {
      return nullptr;
    }
    return bus;
  }

  AuthorizationDecision check(const AuthorizationSubject& subject, std::string_view actionId,
                              const AuthorizationDetails& details, bool allowUserInteraction,
                              std::chrono::milliseconds timeout, const std::stop_token& stop) {
    if (timeout <= std::chrono::milliseconds::zero() || stop.stop_requested() || subject.pid <= 0) {
      return AuthorizationDecision::failed;
    }
    const auto deadline = Clock::now() + timeout;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return AuthorizationDecision::failed;
    std::stop_callback onStop(stop, [fd = wake.get()] {
      std::uint64_t one = 1;
      // The counter cannot overflow from one write; a failed write leaves poll's time-out.
      [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    });

    Bus bus = openBus();
    if (!bus) return AuthorizationDecision::failed;
    // Wait for the connection to be up before queuing the call: sd-bus would otherwise wait for
    // it without a time-out to learn whether the pidfd can be passed.
    if (runUntil(bus.get(), [&] { return sd_bus_is_ready(bus.get()) > 0; }, deadline, stop, wake.get()) !=
        Wait::done) {
      return AuthorizationDecision::failed;
    }

    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &rawCall, kService, kObjectPath, kInterface, "CheckAuthorization") <
        0) {
      return AuthorizationDecision::failed;
    }
    Message call(rawCall);
    const std::string cancellationId = "pelio-" + std::to_string(nextCheck_.fetch_add(1) + 1);
    const std::string action = busString(actionId);
    if (appendSubject(call.get(), subject) < 0 || sd_bus_message_append(call.get(), "s", action.c_str()) < 0 ||
        appendDetails(call.get(), details) < 0 ||
        sd_bus_message_append(call.get(), "us", allowUserInteraction ? kAllowUserInteraction : 0u,
                              cancellationId.c_str()) < 0) {
      return AuthorizationDecision::failed;
    }

    PendingCheck pending;
    sd_bus_slot* rawSlot = nullptr;
    auto callTimeout = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now() + kCancelGrace);
    if (sd_bus_call_async(bus.get(), &rawSlot, call.get(), onCheckReply, &pending,
                          static_cast<std::uint64_t>(callTimeout.count())) < 0) {
      return AuthorizationDecision::failed;
    }
    Slot slot(rawSlot);
    switch (runUntil(bus.get(), [&] { return pending.replied; }, deadline, stop, wake.get())) {
      case Wait::done:
        return pending.decision;
      case Wait::stopped:
      case Wait::timedOut:
        cancel(bus.get(), cancellationId);
        return AuthorizationDecision::failed;
      case Wait::broken:
        break;
    }
    return AuthorizationDecision::failed;
  }

  // Tells polkitd the answer is no longer wanted, so that it stops asking an agent, and waits a
  // short while for the message to go out.
  static void cancel(sd_bus* bus, const std::string& cancellationId) {
    bool answered = false;
    sd_bus_slot* rawSlot = nullptr;
    if (sd_bus_call_method_async(bus, &rawSlot, kService, kObjectPath, kInterface, "CancelCheckAuthorization",
                                 onCancelReply, &answered, "s", cancellationId.c_str()) < 0) {
      return;
    }
    Slot slot(rawSlot);
    runUntil(bus, [&] { return answered; }, Clock::now() + kCancelGrace, std::stop_token{}, -1);
  }

  std::string busAddress_;
  const std::size_t maxInFlight_;
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<std::uint64_t> nextCheck_{0};
};

}  // namespace

std::unique_ptr<Authority> makePolkitAuthority(std::string busAddress, std::size_t maxInFlight) {
  return std::make_unique<PolkitAuthority>(std::move(busAddress), maxInFlight);
}

}  // namespace pelio::platform
