// The web configuration file: what it enables, what it refuses, and the credentials check.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Support/TempDir.h"
#include "pelio-exporter/WebConfig.h"

namespace pelio {
namespace {

// bcrypt of "s3cret", cost 4 so that the test is quick.
constexpr const char* kHash = "$2b$04$T6QOvZ2G3pEUQjjMuLaRn.SXtDaTyrCX5wdvaPiEkhg0pL2y5VQmm";

TEST(WebConfig, ReadsCertificateKeyAndUsersRelativeToTheFile) {
  testing::TempDir dir("web-config");
  std::ofstream(dir.file("cert.pem")) << "CERT";
  std::ofstream(dir.file("key.pem")) << "KEY";
  const std::string yaml = std::string("tls_server_config:\n  cert_file: cert.pem\n  key_file: ") + dir.file("key.pem") +
                           "\nbasic_auth_users:\n  prometheus: " + kHash + "\n";
  Result<WebConfig> config = parseWebConfig(yaml, dir.path());
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->tlsCertificate, "CERT");
  EXPECT_EQ(config->tlsKey, "KEY");
  ASSERT_EQ(config->users.size(), 1u);
  EXPECT_EQ(config->users.at("prometheus"), kHash);
}

TEST(WebConfig, AnEmptyFileEnablesNothing) {
  Result<WebConfig> config = parseWebConfig("", ".");
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->tlsCertificate.empty());
  EXPECT_TRUE(config->users.empty());
}

TEST(WebConfig, RefusesWhatItWouldNotCarryOut) {
  struct Case {
    std::string yaml;
    const char* message;
  };
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: a\n  client_ca_file: ca.pem\n",
       "web configuration: tls_server_config.client_ca_file is not supported by this exporter"},
      {"http_server_config:\n  http2: true\n", "web configuration: http_server_config is not supported by this exporter"},
      {"tls_server_config:\n  cert_file: a\n", "web configuration: tls_server_config needs both cert_file and key_file"},
      {"tls_server_config:\n  cert_file: /nonexistent/a\n  key_file: /nonexistent/b\n",
       "web configuration: cert_file /nonexistent/a cannot be read"},
      {"basic_auth_users:\n  alice: plaintext\n", "web configuration: basic_auth_users.alice: expected a bcrypt hash ($2y$...)"},
      {"basic_auth_users: [alice]\n", "web configuration: basic_auth_users: expected a mapping of user to bcrypt hash"},
      {"- a list\n", "web configuration: expected a mapping at the top"},
  };
  for (const Case& c : cases) {
    Result<WebConfig> config = parseWebConfig(c.yaml, ".");
    ASSERT_FALSE(config.ok()) << c.yaml;
    EXPECT_EQ(config.error().message, c.message);
  }
  Result<WebConfig> broken = parseWebConfig("a: [unclosed\n", ".");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message.find("not YAML"), std::string::npos);
}

TEST(WebConfig, ChecksCredentialsAgainstTheBcryptHash) {
  const std::map<std::string, std::string> users{{"prometheus", kHash}};
  EXPECT_TRUE(checkBasicCredentials(users, "prometheus", "s3cret"));
  EXPECT_FALSE(checkBasicCredentials(users, "prometheus", "s3cret "));
  EXPECT_FALSE(checkBasicCredentials(users, "prometheus", ""));
  EXPECT_FALSE(checkBasicCredentials(users, "someone", "s3cret"));
  // The decoy hash an unknown user is checked against accepts no password.
  EXPECT_FALSE(checkBasicCredentials(users, "someone", "x"));
  EXPECT_FALSE(checkBasicCredentials({}, "prometheus", "s3cret"));
}

}  // namespace
}  // namespace pelio
