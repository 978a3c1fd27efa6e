// This machine's signal numbers and nice range, for a client that speaks the user's numbering.
#pragma once

#include <optional>
#include <string_view>

namespace pelio::platform {

// This machine's number of the signal named name: upper case, without "SIG" ("STOP"). None for a
// name the platform does not have.
std::optional<int> localSignalNumber(std::string_view name);

// The highest nice value this machine accepts; a higher one is lowered to it.
int highestNiceValue();

}  // namespace pelio::platform
