// Tests of the fixed names the helper and its client share.
#include "PelioShared/HelperProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pelio {
namespace {

std::vector<std::string> quotedTexts(std::string_view text) {
  std::vector<std::string> quoted;
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open + 1)) {
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) break;
    quoted.emplace_back(text.substr(open + 1, close - open - 1));
    open = close;
  }
  return quoted;
}

TEST(HelperConstants, NamesAreBuiltFromOneAnother) {
  const std::string machService(HelperConstants::machService);
  ASSERT_TRUE(machService.ends_with(".pelio.helper")) << machService;
  EXPECT_EQ(std::string(HelperConstants::daemonPlist), machService + ".plist");
  EXPECT_EQ(machService, std::string(HelperConstants::bundleIdentifier) + ".helper");
  EXPECT_EQ(HelperConstants::version, "1");
}

TEST(HelperConstants, RequirementNamesTheClientAndTheTeam) {
  const std::string_view requirement = HelperConstants::clientRequirement;
  EXPECT_EQ(std::count(requirement.begin(), requirement.end(), '"'), 4) << requirement;
  const auto quoted = quotedTexts(requirement);
  ASSERT_EQ(quoted.size(), 2u) << requirement;
  const std::string machService(HelperConstants::machService);
  EXPECT_EQ(quoted[0], machService.substr(0, machService.size() - std::string_view(".helper").size()));
  EXPECT_EQ(quoted[1].size(), 10u);
  EXPECT_EQ(quoted[1], HelperConstants::teamID);
  EXPECT_EQ(std::string(requirement), "identifier \"" + quoted[0] +
                                          "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
                                          quoted[1] + "\"");
}

}  // namespace
}  // namespace pelio
