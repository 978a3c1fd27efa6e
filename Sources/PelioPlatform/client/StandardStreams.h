// The process's standard input, output and error, without the C++ streams (whose set-up costs a
// short-lived program more than the rest of its start).
#pragma once

#include <string>
#include <string_view>

#include "PelioShared/Result.h"

namespace pelio::platform {

enum class StandardStream : int { input = 0, output = 1, error = 2 };

// Writes every byte to standard output or error; false when they could not all be written.
bool writeStandardStream(StandardStream stream, std::string_view bytes);
// Reads standard input to its end; an error with errno when a read fails.
Result<std::string> readStandardInput();

}  // namespace pelio::platform
