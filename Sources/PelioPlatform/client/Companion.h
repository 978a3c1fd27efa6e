// Handing the process over to a program installed beside this one.
#pragma once

#include <string_view>

#include "PelioShared/Result.h"

namespace pelio::platform {

// Replaces this process with the program called name in the directory of this process's own
// executable, with argv (null-terminated) and the environment unchanged. Returns only on failure.
// The program must be a regular file owned by the owner of this executable and writable by no one
// else, so that a directory the caller controls (a hard link to a set-group-ID client, say) cannot
// put another program in its place; the file checked is the file run (it is executed through the
// descriptor that was checked).
Status execProgramBesideSelf(std::string_view name, char* const argv[]);

}  // namespace pelio::platform
