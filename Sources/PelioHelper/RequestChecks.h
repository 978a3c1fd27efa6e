// The checks a request's own values must pass before anything acts on them, the same on every platform.
#pragma once

#include <cstdint>
#include <string_view>

#include "PelioShared/HelperProtocol.h"
#include "PelioShared/WireSignal.h"

namespace pelio {

// Lowest PID either process request acts on: 0, 1 and negative PIDs are special targets.
inline constexpr std::int32_t kLowestTargetPID = 2;
inline constexpr std::int32_t kLowestPriority = -20;
inline constexpr std::int32_t kHighestPriority = 20;
// Fixed refusal codes of the protocol, the same on every platform: EPERM and EINVAL.
inline constexpr ReplyCode kSignalRefused = 1;
inline constexpr ReplyCode kPriorityRefused = 22;
inline constexpr ReplyCode kLabelRefused = 22;
inline constexpr std::string_view kRefusedLabelPrefix = "com.apple.";

// True for one or more characters of [A-Za-z0-9._-] and nothing else (no line terminator either)
// that do not begin with kRefusedLabelPrefix (compared exactly, case-sensitive).
bool isAcceptableLabel(std::string_view label);

// True when sendSignal refuses the request by its own checks (PID, signal), acting on nothing.
bool isRefusedSignalRequest(std::int32_t signal, std::int32_t pid);
// True when setPriority refuses the request by its own checks (PID, range), acting on nothing.
bool isRefusedPriorityRequest(std::int32_t priority, std::int32_t pid);

}  // namespace pelio
