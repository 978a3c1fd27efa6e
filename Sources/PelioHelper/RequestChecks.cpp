// The checks of a request's own values: labels, signal numbers, PIDs and priorities.
#include "PelioHelper/RequestChecks.h"

#include <algorithm>
#include <iterator>

namespace pelio {
namespace {

bool isLabelCharacter(char c) {
  // Spelled out rather than <cctype>: the set is exactly ASCII, whatever the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

bool isAcceptableLabel(std::string_view label) {
  if (label.empty()) return false;
  // A trailing line terminator is a character outside the set like any other: the label goes to
  // the tool letter for letter, so nothing is stripped or tolerated.
  if (!std::all_of(label.begin(), label.end(), isLabelCharacter)) return false;
  return !label.starts_with(kRefusedLabelPrefix);
}

bool isRefusedSignalRequest(std::int32_t signal, std::int32_t pid) {
  return pid < kLowestTargetPID || !wireSignalOf(signal);
}

bool isRefusedPriorityRequest(std::int32_t priority, std::int32_t pid) {
  return pid < kLowestTargetPID || priority < kLowestPriority || priority > kHighestPriority;
}

}  // namespace pelio
