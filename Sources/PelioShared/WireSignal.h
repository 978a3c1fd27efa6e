// The signals a client may ask the helper to send, named.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelio {

// The eight signals of the protocol, each with its number on the wire. That numbering is the
// protocol's own and is not <csignal>'s on Linux: STOP is 17 and CONT 19 on the wire, while SIGSTOP
// is 19 and SIGCONT 18 here, so a signal never travels through the library as a bare int (a
// SIGSTOP passed as one would arrive as CONT). The helper maps each to this machine's number.
enum class WireSignal : std::int32_t {
  hangup = 1,      // HUP
  interrupt = 2,   // INT
  kill = 9,        // KILL
  terminate = 15,  // TERM
  stop = 17,       // STOP
  resume = 19,     // CONT
  user1 = 30,      // USR1
  user2 = 31,      // USR2
};

inline constexpr std::array<WireSignal, 8> kWireSignals = {
    WireSignal::hangup, WireSignal::interrupt, WireSignal::kill,  WireSignal::terminate,
    WireSignal::stop,   WireSignal::resume,    WireSignal::user1, WireSignal::user2,
};

// The number on the wire.
constexpr std::int32_t wireNumber(WireSignal signal) { return static_cast<std::int32_t>(signal); }

// The signal of a wire number; none for a number that names none of the eight.
std::optional<WireSignal> wireSignalOf(std::int32_t number);

// Its name without "SIG", upper case: "STOP".
constexpr std::string_view nameOf(WireSignal signal) {
  switch (signal) {
    case WireSignal::hangup:
      return "HUP";
    case WireSignal::interrupt:
      return "INT";
    case WireSignal::kill:
      return "KILL";
    case WireSignal::terminate:
      return "TERM";
    case WireSignal::stop:
      return "STOP";
    case WireSignal::resume:
      return "CONT";
    case WireSignal::user1:
      return "USR1";
    case WireSignal::user2:
      return "USR2";
  }
  return "?";
}

// The signal of exactly that name ("STOP"); none for another text.
std::optional<WireSignal> wireSignalNamed(std::string_view name);

}  // namespace pelio
