// An authentication agent for tests: polkitd asks it instead of a person, and the test answers.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelio::testing {

// Registers on the bus as the authentication agent of one process (as a text agent started for
// it would), and keeps every BeginAuthentication open until the test answers it: a decision that
// takes as long as the test wants, while polkitd itself stays free. A grant is given as the
// privileged agent helper would, by AuthenticationAgentResponse2 for root, which this test runs
// as. All bus work happens on the agent's own thread.
class FakePolkitAgent {
 public:
  struct Request {
    std::string actionId;
    std::string cookie;
    std::vector<std::pair<std::string, std::string>> details;
  };

  FakePolkitAgent(std::string busAddress, pid_t pid, std::uint64_t startTime)
      : busAddress_(std::move(busAddress)), pid_(pid), startTime_(startTime), thread_([this] { run(); }) {}
  ~FakePolkitAgent() {
    stopping_ = true;
    thread_.join();
  }
  FakePolkitAgent(const FakePolkitAgent&) = delete;
  FakePolkitAgent& operator=(const FakePolkitAgent&) = delete;

  // Waits until polkitd took the registration (true) or refused it.
  bool registered() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return registration_.has_value(); });
    return registration_.value_or(false);
  }
  const std::string& registrationError() const { return registrationError_; }

  // The next request polkitd sent, or none within the wait (a guard against a hang only).
  std::optional<Request> waitForRequest(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return requestsSeen_ > requestsTaken_; })) return std::nullopt;
    return requests_[requestsTaken_++];
  }

  // True once polkitd withdrew the request with this cookie (the check was cancelled).
  bool waitForCancel(const std::string& cookie, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] {
      for (const auto& cancelled : cancelled_) {
        if (cancelled == cookie) return true;
      }
      return false;
    });
  }

  // Answers the open request with this cookie: authenticated as root, or dismissed.
  void answer(const std::string& cookie, bool grant) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(cookie, grant);
  }

 private:
  struct Open {
    std::string cookie;
    sd_bus_message* call;
  };

  static int onBegin(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakePolkitAgent*>(userdata);
    const char* action = nullptr;
    const char* message = nullptr;
    const char* icon = nullptr;
    const char* cookie = nullptr;
    Request request;
    if (sd_bus_message_read(call, "sss", &action, &message, &icon) < 0) return -EINVAL;
    request.actionId = action;
    if (sd_bus_message_enter_container(call, 'a', "{ss}") < 0) return -EINVAL;
    const char* key = nullptr;
    const char* value = nullptr;
    while (sd_bus_message_read(call, "{ss}", &key, &value) > 0) request.details.emplace_back(key, value);
    sd_bus_message_exit_container(call);
    if (sd_bus_message_read(call, "s", &cookie) < 0) return -EINVAL;
    request.cookie = cookie;
    std::lock_guard lock(self->mutex_);
    self->open_.push_back({request.cookie, sd_bus_message_ref(call)});
    self->requests_.push_back(std::move(request));
    ++self->requestsSeen_;
    self->changed_.notify_all();
    return 1;  // answered later
  }

  static int onCancel(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakePolkitAgent*>(userdata);
    const char* cookie = nullptr;
    if (sd_bus_message_read(call, "s", &cookie) < 0) return -EINVAL;
    {
      std::lock_guard lock(self->mutex_);
      self->cancelled_.emplace_back(cookie);
      self->changed_.notify_all();
    }
    return sd_bus_reply_method_return(call, "");
  }

  void finishRegistration(bool ok, std::string error = {}) {
    std::lock_guard lock(mutex_);
    registrationError_ = std::move(error);
    registration_ = ok;
    changed_.notify_all();
  }

  void run() {
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("BeginAuthentication", "sssa{ss}sa(sa{sv})", "", onBegin, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CancelAuthentication", "s", "", onCancel, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static constexpr const char* kAgentPath = "/org/pelio/TestAgent";
    sd_bus* bus = nullptr;
    sd_bus_slot* object = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, busAddress_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &object, kAgentPath, "org.freedesktop.PolicyKit1.AuthenticationAgent", kVtable,
                                 this) < 0) {
      finishRegistration(false, "cannot connect to the bus");
    } else if (sd_bus_call_method(bus, kService, kAuthorityPath, kAuthority, "RegisterAuthenticationAgent", &error,
                                  nullptr, "(sa{sv})ss", "unix-process", 2, "pid", "u", static_cast<std::uint32_t>(pid_),
                                  "start-time", "t", startTime_, "en_US.UTF-8", kAgentPath) < 0) {
      finishRegistration(false, error.message ? error.message : "RegisterAuthenticationAgent failed");
    } else {
      finishRegistration(true);
      while (!stopping_) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        sendAnswers(bus);
        sd_bus_wait(bus, 20000);
      }
    }
    sd_bus_error_free(&error);
    for (auto& open : open_) sd_bus_message_unref(open.call);
    sd_bus_slot_unref(object);
    sd_bus_flush_close_unref(bus);
  }

  void sendAnswers(sd_bus* bus) {
    std::vector<std::pair<std::string, bool>> answers;
    {
      std::lock_guard lock(mutex_);
      answers.swap(answers_);
    }
    for (const auto& [cookie, grant] : answers) {
      sd_bus_message* call = nullptr;
      {
        std::lock_guard lock(mutex_);
        for (auto open = open_.begin(); open != open_.end(); ++open) {
          if (open->cookie == cookie) {
            call = open->call;
            open_.erase(open);
            break;
          }
        }
      }
      if (call == nullptr) continue;
      if (grant) {
        sd_bus_call_method(bus, kService, kAuthorityPath, kAuthority, "AuthenticationAgentResponse2", nullptr, nullptr,
                           "us(sa{sv})", 0u, cookie.c_str(), "unix-user", 1, "uid", "u", 0u);
        sd_bus_reply_method_return(call, "");
      } else {
        sd_bus_reply_method_errorf(call, "org.freedesktop.PolicyKit1.Error.Cancelled", "dismissed by the test");
      }
      sd_bus_message_unref(call);
    }
  }

  static constexpr const char* kService = "org.freedesktop.PolicyKit1";
  static constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
  static constexpr const char* kAuthority = "org.freedesktop.PolicyKit1.Authority";

  std::string busAddress_;
  pid_t pid_;
  std::uint64_t startTime_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> registration_;
  std::string registrationError_;
  std::vector<Request> requests_;
  std::size_t requestsSeen_ = 0;
  std::size_t requestsTaken_ = 0;
  std::vector<Open> open_;
  std::vector<std::string> cancelled_;
  std::vector<std::pair<std::string, bool>> answers_;
  std::thread thread_;  // last: starts once everything it uses is made
};

}  // namespace pelio::testing
