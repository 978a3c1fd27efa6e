// Tests of the generated polkit policy: its name, its actions and who gets them without asking.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "PelioShared/HelperProtocol.h"
#include "PelioShared/Requests.h"
#include "Support/Files.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

struct Defaults {
  std::string any, inactive, active;
  bool operator==(const Defaults&) const = default;
};

// action id -> its defaults, read with patterns: the file is ours and regular.
std::map<std::string, Defaults> readActions(const std::string& xml) {
  std::map<std::string, Defaults> actions;
  const std::regex action(R"re(<action id="([^"]+)">([\s\S]*?)</action>)re");
  auto tag = [](const std::string& body, const std::string& name) {
    std::smatch found;
    return std::regex_search(body, found, std::regex("<" + name + ">([^<]*)</" + name + ">")) ? found[1].str()
                                                                                             : std::string("?");
  };
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), action); it != std::sregex_iterator(); ++it) {
    const std::string body = (*it)[2].str();
    actions[(*it)[1].str()] = {tag(body, "allow_any"), tag(body, "allow_inactive"), tag(body, "allow_active")};
  }
  return actions;
}

TEST(PolkitPolicy, NamedAfterTheHelperWithEveryActionItAsks) {
  const std::string stem(HelperConstants::machService);
  const fs::path file = fs::path(PELIO_BUILD_DIR) / "packaging" / "polkit" / (stem + ".policy");
  const std::string xml = testing::readWholeFile(file);
  ASSERT_FALSE(xml.empty()) << file;
  EXPECT_EQ(xml.find("@PELIO"), std::string::npos) << "a placeholder left unfilled";

  // Acting on what is not one's own needs an administrator once in a while, and only from an
  // active session; the two that only reveal or refresh are granted to an active session.
  const Defaults admin{"no", "no", "auth_admin_keep"};
  const Defaults active{"no", "no", "yes"};
  const std::map<std::string, Defaults> expected = {
      {stem + ".signal", admin},      {stem + ".priority", admin},     {stem + ".daemon", admin},
      {stem + ".flush-dns", active}, {stem + ".snapshot-all", active},
  };
  const auto actions = readActions(xml);
  EXPECT_EQ(actions, expected);

  // The actions are those the request table names, no more and no fewer.
  std::set<std::string> named;
  for (const RequestInfo& info : kRequests) {
    if (!info.action.empty()) named.insert(std::string(info.action));
  }
  std::set<std::string> inFile;
  for (const auto& [id, defaults] : actions) inFile.insert(id);
  EXPECT_EQ(inFile, named);
}

}  // namespace
}  // namespace pelio
