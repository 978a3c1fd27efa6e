// Authorization through polkit on the system bus.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <cerrno>
#include <climits>
#include <ctime>
#include <functional>
#include <string>

#include "PelioPlatform/Authority.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioPlatform/linux/PolkitReply.h"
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

// One check as the bus thread and the asking thread share it.
struct PendingCheck {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool replied = false;
  AuthorizationDecision decision = AuthorizationDecision::failed;
  Slot slot;  // the call; the bus thread's only
};

// The reply to CheckAuthorization, as decisionOfCheckReply reads it.
int onCheckReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingCheck*>(userdata);
  const AuthorizationDecision decision = decisionOfCheckReply(reply);
  std::lock_guard lock(pending->mutex);
  pending->replied = true;
  pending->decision = decision;
  pending->changed.notify_all();
  return 0;
}

int onCancelReply(sd_bus_message*, void*, sd_bus_error*) { return 0; }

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

// One bus connection for every check, owned by a thread of its own (an sd-bus connection serves
// one thread): checks hand it work and wait for their reply, so a check that waits minutes for a
// person holds up no other. Opened when first needed, and again after it breaks.
class SharedBus {
 public:
  explicit SharedBus(std::string address) : address_(std::move(address)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~SharedBus() {
    if (thread_.joinable()) {
      thread_.request_stop();
      ring();
      thread_.join();
    }
  }

  // Runs work on the bus thread with the connection, ready (null when it cannot be had). False
  // when no thread could be started.
  bool post(std::function<void(sd_bus*)> work) {
    if (!wake_) return false;
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    work_.push_back(std::move(work));
    ring();
    return true;
  }

 private:
  void ring() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  }

  Bus openBus() const {
    sd_bus* raw = nullptr;
    if (address_.empty()) {
      if (sd_bus_open_system(&raw) < 0) return nullptr;
      return Bus(raw);
    }
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus bus(raw);
    if (sd_bus_set_address(raw, address_.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0) {
      return nullptr;
    }
    return bus;
  }

  // A ready connection, opened anew when there is none. Waiting for it to be up before a call is
  // queued: sd-bus would otherwise wait without a time-out to learn whether a pidfd can be passed.
  sd_bus* connection(const std::stop_token& stop) {
    if (bus_ && sd_bus_is_open(bus_.get()) > 0) return bus_.get();
    bus_.reset();
    Bus fresh = openBus();
    if (!fresh) return nullptr;
    // Not woken by new work meanwhile: that waits for this connection anyway.
    if (runUntil(fresh.get(), [&] { return sd_bus_is_ready(fresh.get()) > 0; }, Clock::now() + kConnectTime, stop, -1) !=
        Wait::done) {
      return nullptr;
    }
    bus_ = std::move(fresh);
    return bus_.get();
  }

  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::uint64_t rings = 0;
      [[maybe_unused]] auto got = ::read(wake_.get(), &rings, sizeof rings);
      std::deque<std::function<void(sd_bus*)>> work;
      {
        std::lock_guard lock(mutex_);
        work.swap(work_);
      }
      for (auto& item : work) item(connection(stop));
      // Replies until new work comes. A broken connection is dropped once sd-bus has failed its
      // calls, and opened again for the next work.
      int processed = 0;
      while (bus_ && (processed = sd_bus_process(bus_.get(), nullptr)) > 0) {
      }
      if (bus_ && processed < 0) bus_.reset();
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
      int timeoutMs = -1;
      if (bus_) {
        fds[1].fd = sd_bus_get_fd(bus_.get());
        const int events = sd_bus_get_events(bus_.get());
        fds[1].events = static_cast<short>(events < 0 ? 0 : events);
        std::uint64_t busWake = 0;
        if (sd_bus_get_timeout(bus_.get(), &busWake) >= 0 && busWake != UINT64_MAX) {
          timespec monotonic{};
          ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
          const std::uint64_t nowUsec =
              std::uint64_t(monotonic.tv_sec) * 1000000u + std::uint64_t(monotonic.tv_nsec) / 1000u;
          timeoutMs = static_cast<int>(std::min<std::uint64_t>(busWake > nowUsec ? (busWake - nowUsec + 999) / 1000 : 0,
                                                               INT_MAX));
        }
      }
      ::poll(fds, bus_ ? 2 : 1, timeoutMs);
    }
  }

  static constexpr std::chrono::seconds kConnectTime{5};
  const std::string address_;
  const UniqueFd wake_;
  std::mutex mutex_;
  std::deque<std::function<void(sd_bus*)>> work_;
  Bus bus_;  // the bus thread's only
  std::jthread thread_;
};

class PolkitAuthority final : public Authority {
 public:
  PolkitAuthority(std::string busAddress, std::size_t maxInFlight)
      : maxInFlight_(std::max<std::size_t>(maxInFlight, 1)), bus_(std::move(busAddress)) {}

  AuthorizationDecision checkAuthorization(const AuthorizationSubject& subject, std::string_view actionId,
                                           const AuthorizationDetails& details, bool allowUserInteraction,
                                           std::chrono::milliseconds timeout, std::stop_token stop) override {
    // Every check holds a question to polkitd and often a person's attention: however many clients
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
  AuthorizationDecision check(const AuthorizationSubject& subject, std::string_view actionId,
                              const AuthorizationDetails& details, bool allowUserInteraction,
                              std::chrono::milliseconds timeout, const std::stop_token& stop) {
    if (timeout <= std::chrono::milliseconds::zero() || stop.stop_requested() || subject.pid <= 0) {
      return AuthorizationDecision::failed;
    }
    const auto deadline = Clock::now() + timeout;
    const std::string cancellationId = "pelio-" + std::to_string(nextCheck_.fetch_add(1) + 1);
    auto pending = std::make_shared<PendingCheck>();
    // The message is built on the bus thread, where the pidfd is duplicated into it: the caller
    // keeps its pidfd open until this check returns.
    auto call = [=, action = busString(actionId), details = details](sd_bus* bus) {
      auto fail = [&] {
        std::lock_guard lock(pending->mutex);
        pending->replied = true;
        pending->changed.notify_all();
      };
      sd_bus_message* rawCall = nullptr;
      if (bus == nullptr ||
          sd_bus_message_new_method_call(bus, &rawCall, kService, kObjectPath, kInterface, "CheckAuthorization") < 0) {
        return fail();
      }
      Message message(rawCall);
      if (appendSubject(message.get(), subject) < 0 || sd_bus_message_append(message.get(), "s", action.c_str()) < 0 ||
          appendDetails(message.get(), details) < 0 ||
          sd_bus_message_append(message.get(), "us", allowUserInteraction ? kAllowUserInteraction : 0u,
                                cancellationId.c_str()) < 0) {
        return fail();
      }
      auto callTimeout = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now() + kCancelGrace);
      sd_bus_slot* rawSlot = nullptr;
      if (sd_bus_call_async(bus, &rawSlot, message.get(), onCheckReply, pending.get(),
                            static_cast<std::uint64_t>(std::max<std::int64_t>(callTimeout.count(), 1))) < 0) {
        return fail();
      }
      pending->slot.reset(rawSlot);
    };
    // Once this check is over, on the bus thread: the call's slot goes (so its callback never
    // runs on a check that has gone) and, when it was given up, polkitd is told to stop asking.
    auto finish = [pending, cancellationId](bool cancel) {
      return [pending, cancellationId, cancel](sd_bus* bus) {
        const bool asked = pending->slot != nullptr;
        pending->slot.reset();
        if (!cancel || !asked || bus == nullptr) return;
        sd_bus_call_method_async(bus, nullptr, kService, kObjectPath, kInterface, "CancelCheckAuthorization",
                                 onCancelReply, nullptr, "s", cancellationId.c_str());
      };
    };
    if (!bus_.post(std::move(call))) return AuthorizationDecision::failed;
    std::unique_lock lock(pending->mutex);
    const bool replied = pending->changed.wait_until(lock, stop, deadline, [&] { return pending->replied; });
    const AuthorizationDecision decision = replied ? pending->decision : AuthorizationDecision::failed;
    lock.unlock();
    bus_.post(finish(!replied));
    return decision;
  }

  const std::size_t maxInFlight_;
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<std::uint64_t> nextCheck_{0};
  SharedBus bus_;
};

}  // namespace

std::unique_ptr<Authority> makePolkitAuthority(std::string busAddress, std::size_t maxInFlight) {
  return std::make_unique<PolkitAuthority>(std::move(busAddress), maxInFlight);
}

}  // namespace pelio::platform
