// Reads the exporters' web configuration file (yaml-cpp) and checks basic credentials (libcrypt's bcrypt).
#include "pelio-exporter/WebConfig.h"

#include <crypt.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace pelio {
namespace {

Error invalid(const std::string& what) { return Error{EINVAL, "web configuration: " + what}; }

Result<std::string> readText(const std::string& path, const std::string& what) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error{ENOENT, "web configuration: " + what + " " + path + " cannot be read"};
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return Error{EIO, "web configuration: " + what + " " + path + " cannot be read"};
  return text.str();
}

std::string resolve(const std::string& path, const std::string& baseDirectory) {
  if (path.starts_with('/') || baseDirectory.empty()) return path;
  return baseDirectory + "/" + path;
}

bool isBcrypt(const std::string& hash) {
  return hash.size() == 60 && (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// Compares without stopping at the first difference, so the time does not tell how much matched.
bool sameBytes(const char* a, std::size_t aLength, const std::string& b) {
  if (aLength != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < aLength; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

Result<WebConfig> parseWebConfig(std::string_view yaml, const std::string& baseDirectory) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& error) {
    return invalid(std::string("not YAML: ") + error.what());
  }
  WebConfig config;
  if (root.IsNull()) return config;
  if (!root.IsMap()) return invalid("expected a mapping at the top");
  try {
    for (const auto& item : root) {
      const std::string key = item.first.as<std::string>();
      const YAML::Node& value = item.second;
      if (key == "tls_server_config") {
        if (value.IsNull()) continue;
        if (!value.IsMap()) return invalid("tls_server_config: expected a mapping");
        std::string certFile, keyFile;
        for (const auto& setting : value) {
          const std::string name = setting.first.as<std::string>();
          if (name == "cert_file") {
            certFile = setting.second.as<std::string>();
          } else if (name == "key_file") {
            keyFile = setting.second.as<std::string>();
          } else {
            return invalid("tls_server_config." + name + " is not supported by this exporter");
          }
        }
        if (certFile.empty() != keyFile.empty()) return invalid("tls_server_config needs both cert_file and key_file");
        if (!certFile.empty()) {
          Result<std::string> cert = readText(resolve(certFile, baseDirectory), "cert_file");
          if (!cert.ok()) return cert.error();
          Result<std::string> keyText = readText(resolve(keyFile, baseDirectory), "key_file");
          if (!keyText.ok()) return keyText.error();
          config.tlsCertificate = std::move(*cert);
          config.tlsKey = std::move(*keyText);
        }
      } else if (key == "basic_auth_users") {
        if (value.IsNull()) continue;
        if (!value.IsMap()) return invalid("basic_auth_users: expected a mapping of user to bcrypt hash");
        for (const auto& user : value) {
          const std::string name = user.first.as<std::string>();
          const std::string hash = user.second.as<std::string>();
          if (name.empty() || name.find(':') != std::string::npos) {
            return invalid("basic_auth_users: a user name must be non-empty and hold no ':'");
          }
          if (!isBcrypt(hash)) return invalid("basic_auth_users." + name + ": expected a bcrypt hash ($2y$...)");
          config.users[name] = hash;
        }
      } else {
        return invalid(key + " is not supported by this exporter");
      }
    }
  } catch (const YAML::Exception& error) {
    return invalid(error.what());
  }
  return config;
}

Result<WebConfig> loadWebConfig(const std::string& path) {
  Result<std::string> text = readText(path, "file");
  if (!text.ok()) return text.error();
  const std::size_t slash = path.rfind('/');
  return parseWebConfig(*text, slash == std::string::npos ? std::string(".") : path.substr(0, slash));
}

bool checkBasicCredentials(const std::map<std::string, std::string>& users, const std::string& user,
                           const std::string& password) {
  const auto found = users.find(user);
  // An unknown user costs a hash as well, so the time does not tell which users exist.
  static const std::string kDecoy = "$2y$10$AAAAAAAAAAAAAAAAAAAAAOqtSLAkqk1ItJrhYp.C2ZsqaLxYJ0Sy2";
  const std::string& hash = found != users.end() ? found->second : kDecoy;
  auto data = std::make_unique<crypt_data>();
  const char* computed = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  const bool match = computed != nullptr && computed[0] != '*' && sameBytes(computed, std::strlen(computed), hash);
  std::memset(data.get(), 0, sizeof(crypt_data));
  return match && found != users.end();
}

}  // namespace pelio
