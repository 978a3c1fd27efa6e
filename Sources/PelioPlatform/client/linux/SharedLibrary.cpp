// dlopen and dlsym.
#include "PelioPlatform/client/SharedLibrary.h"

#include <dlfcn.h>

#include <string>

namespace pelio::platform {

Result<void*> loadSharedLibrary(const char* soname) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return Error{0, std::string("cannot load ") + soname + ": " + (reason ? reason : "unknown reason")};
  }
  return library;
}

void* sharedLibrarySymbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace pelio::platform
