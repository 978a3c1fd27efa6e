// Loading a system library, on a platform that cannot.
#include "PelioPlatform/client/SharedLibrary.h"

#include "Unsupported.h"

namespace pelio::platform {

Result<void*> loadSharedLibrary(const char* soname) { return unsupported(std::string("load ") + soname); }

void* sharedLibrarySymbol(void*, const char*) { return nullptr; }

}  // namespace pelio::platform
