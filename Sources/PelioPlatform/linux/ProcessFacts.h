// What /proc says about one process held by its pidfd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PelioPlatform/SystemCalls.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// Whether the facts read include the highest nice value of the threads (a listing of the task
// directory and a getpriority per thread), which only a priority request needs.
enum class ThreadNices : bool { skip, read };

// The uids, name, start time and highest thread nice value of process pid, read from /proc and then
// confirmed through pidfd: fails with ESRCH when pidfd no longer names pid (it ended, or the pid now
// names another process), else with the errno of a read that failed. With ThreadNices::skip the
// nice value is left at 0.
Result<ProcessFacts> readProcessFacts(int pidfd, pid_t pid, ThreadNices nices = ThreadNices::read);

// The facts that the texts of /proc/PID/status and /proc/PID/stat give, with the highest nice value
// of the threads as found apart: none when either text does not read.
std::optional<ProcessFacts> parseProcessFacts(std::string_view status, std::string_view stat, std::int32_t highestNice);

// The path /proc/PID/exe points to (" (deleted)" and all), for the record only: it names the file
// the process was started from, which may have been replaced since. Empty when it cannot be read.
std::string executablePathOf(pid_t pid);

}  // namespace pelio::platform
