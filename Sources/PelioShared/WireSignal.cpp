// The names and wire numbers of the protocol's signals.
#include "PelioShared/WireSignal.h"

namespace pelio {

std::optional<WireSignal> wireSignalOf(std::int32_t number) {
  for (const WireSignal signal : kWireSignals) {
    if (wireNumber(signal) == number) return signal;
  }
  return std::nullopt;
}

std::optional<WireSignal> wireSignalNamed(std::string_view name) {
  for (const WireSignal signal : kWireSignals) {
    if (nameOf(signal) == name) return signal;
  }
  return std::nullopt;
}

}  // namespace pelio
