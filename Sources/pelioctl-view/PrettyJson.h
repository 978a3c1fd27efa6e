// Indents a JSON document for reading, keeping every string's and number's text as it was sent.
#pragma once

#include <string>
#include <string_view>

#include "PelioShared/Result.h"

namespace pelio {

// The document with each member and element on a line of its own, indented two spaces per level,
// "key": value, empty arrays and objects as [] and {}, and a final newline. Numbers and strings are
// copied byte for byte (no rounding, no re-escaping). An error naming the byte offset when the text
// is not one JSON value, or nests deeper than 512 levels.
Result<std::string> prettyPrintJson(std::string_view json);

}  // namespace pelio
