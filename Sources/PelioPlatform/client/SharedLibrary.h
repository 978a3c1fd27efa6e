// Loading a system library when a program first needs it, rather than at every start.
#pragma once

#include "PelioShared/Result.h"

namespace pelio::platform {

// Loads the library named by its soname ("libncursesw.so.6") from the system's library directories,
// with its dependencies, binding every symbol now; it stays loaded for the rest of the process. An
// error names the library and the loader's reason. In a set-group-ID program the loader ignores
// LD_LIBRARY_PATH and the like, as it does for the libraries the program was linked with.
Result<void*> loadSharedLibrary(const char* soname);

// The address of symbol name in a library that loadSharedLibrary gave (or its dependencies); null
// when there is none.
void* sharedLibrarySymbol(void* library, const char* name);

}  // namespace pelio::platform
