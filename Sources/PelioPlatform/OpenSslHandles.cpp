// OpenSSL's error queue read into an Error.
#include "PelioPlatform/OpenSslHandles.h"

#include <openssl/err.h>

namespace pelio::platform {

Error sslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return Error{0, what};
  char buffer[256];
  ERR_error_string_n(last, buffer, sizeof buffer);
  return Error{0, what + ": " + buffer};
}

}  // namespace pelio::platform
