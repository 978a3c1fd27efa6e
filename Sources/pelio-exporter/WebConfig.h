// The web configuration file that Prometheus exporters share: TLS and basic authentication.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "PelioShared/Result.h"

namespace pelio {

struct WebConfig {
  // PEM texts of the server's certificate (chain) and key; both empty without TLS.
  std::string tlsCertificate;
  std::string tlsKey;
  // User name to bcrypt hash ($2a$, $2b$ or $2y$); empty without basic authentication.
  std::map<std::string, std::string> users;
};

// Reads the YAML text: `tls_server_config` with `cert_file` and `key_file` (read relative to
// `baseDirectory`, as the format does), and `basic_auth_users`. Settings this exporter does not
// carry out (client certificates, cipher and version choices, HTTP headers) are refused by name
// rather than ignored, so that nobody believes them in force. An error says what is wrong.
Result<WebConfig> parseWebConfig(std::string_view yaml, const std::string& baseDirectory);

// The file at path, read and parsed as above.
Result<WebConfig> loadWebConfig(const std::string& path);

// True when `user` is configured and `password` matches its bcrypt hash.
bool checkBasicCredentials(const std::map<std::string, std::string>& users, const std::string& user,
                           const std::string& password);

}  // namespace pelio
