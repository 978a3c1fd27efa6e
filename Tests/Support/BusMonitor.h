// Records every message that passes a test's private bus, so that a test waiting on a daemon can
// show, when it fails, which calls were made, in what order and which of them were answered.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace pelio::testing {

// Becomes a monitor of the bus at address (org.freedesktop.DBus.Monitoring.BecomeMonitor, which
// the bus allows its own user, root here) and notes one line per message, time since the start
// first. Once a monitor, the connection can send nothing, and nothing is ever sent to it.
class BusMonitor {
 public:
  explicit BusMonitor(std::string address) : address_(std::move(address)), thread_([this] { run(); }) {}
  ~BusMonitor() {
    stopping_ = true;
    thread_.join();
  }
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  // The messages seen so far, one a line; or why there are none.
  std::string traffic() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  void note(const std::string& line) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%lld.%03llds ", static_cast<long long>(since.count() / 1000),
                  static_cast<long long>(since.count() % 1000));
    std::lock_guard lock(mutex_);
    log_ += stamp + line + "\n";
  }

  static std::string describe(sd_bus_message* message) {
    auto text = [](const char* value) { return std::string(value ? value : "-"); };
    std::uint8_t type = 0;
    sd_bus_message_get_type(message, &type);
    std::uint64_t serial = 0;
    std::uint64_t replyTo = 0;
    sd_bus_message_get_cookie(message, &serial);
    sd_bus_message_get_reply_cookie(message, &replyTo);
    std::string line;
    switch (type) {
      case SD_BUS_MESSAGE_METHOD_CALL: line = "call   "; break;
      case SD_BUS_MESSAGE_METHOD_RETURN: line = "return "; break;
      case SD_BUS_MESSAGE_METHOD_ERROR: line = "error  "; break;
      case SD_BUS_MESSAGE_SIGNAL: line = "signal "; break;
      default: line = "?      "; break;
    }
    line += text(sd_bus_message_get_sender(message)) + " -> " + text(sd_bus_message_get_destination(message)) +
            " serial " + std::to_string(serial);
    if (replyTo != 0) line += " reply to " + std::to_string(replyTo);
    if (type == SD_BUS_MESSAGE_METHOD_CALL || type == SD_BUS_MESSAGE_SIGNAL) {
      line += " " + text(sd_bus_message_get_path(message)) + " " + text(sd_bus_message_get_interface(message)) + "." +
              text(sd_bus_message_get_member(message));
    }
    if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
      line += " " + text(error->name) + ": " + text(error->message);
    }
    return line;
  }

  void run() {
    sd_bus* bus = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_set_monitor(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      note("(cannot connect to the bus)");
    } else if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr, "asu", 0,
                                  0u) < 0) {
      note(std::string("(the bus refused to be monitored: ") + (error.message ? error.message : "?") + ")");
    } else {
      while (!stopping_) {
        sd_bus_message* message = nullptr;
        const int processed = sd_bus_process(bus, &message);
        if (processed < 0) {
          note("(the monitor's connection broke)");
          break;
        }
        if (message != nullptr) {
          note(describe(message));
          sd_bus_message_unref(message);
          continue;
        }
        if (processed == 0) sd_bus_wait(bus, 20000);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_close_unref(bus);
  }

  std::string address_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string log_;
  std::thread thread_;  // last: starts once everything it uses is made
};

}  // namespace pelio::testing
