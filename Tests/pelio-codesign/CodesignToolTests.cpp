// pelio-codesign's command line read in-process: which words are options, values and the FILE.
#include "pelio-codesign/CodesignTool.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace pelio {
namespace {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran run(const std::vector<std::string>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = runCodesign(arguments, out, err);
  return {status, out.str(), err.str()};
}

TEST(CodesignToolLineTest, OptionsAndTheFileAreReadWhereverTheyStand) {
  // Each line parses; the key file that does not exist is the first thing to fail after parsing.
  struct Case {
    std::vector<std::string> arguments;
    const char* why;
  };
  const Case cases[] = {
      {{"sign", "--key", "/nonexistent/k.pem", "--cert", "c", "--identifier", "x", "f"}, "options, then FILE"},
      {{"sign", "f", "--key", "/nonexistent/k.pem", "--cert", "c", "--identifier", "x"}, "FILE first"},
      {{"sign", "--key=/nonexistent/k.pem", "--cert=c", "--identifier=x", "f"}, "--name=value"},
      {{"sign", "--identifier", "-leading", "--key", "/nonexistent/k.pem", "--cert", "c", "f"},
       "a value that starts with a dash is still the value"},
      {{"sign", "--key", "/nonexistent/k.pem", "--cert", "c", "--identifier", "x", "--", "-f"}, "-- then a FILE with a dash"},
  };
  for (const Case& c : cases) {
    const Ran ran = run(c.arguments);
    EXPECT_EQ(ran.status, 2) << c.why;
    EXPECT_NE(ran.err.find("cannot read /nonexistent/k.pem"), std::string::npos) << c.why << ": " << ran.err;
  }
}

TEST(CodesignToolLineTest, BadLinesNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
    const char* why;
  };
  const Case cases[] = {
      {{"sign", "--key", "k", "--key", "k", "--cert", "c", "--identifier", "x", "f"}, "--key given twice", "twice"},
      {{"sign", "--key", "k", "--cert", "c", "--identifier"}, "--identifier needs a value", "no value at the end"},
      {{"sign", "--force", "f"}, "unknown option '--force'", "an option sign does not take"},
      {{"show", "-x", "f"}, "unknown option '-x'", "an unknown letter"},
      {{"show", "--anchor", "a", "f"}, "unknown option '--anchor'", "show takes no options"},
      {{"show", "--help=yes", "f"}, "unknown option '--help=yes'", "a value for --help"},
      {{"verify", "a", "b"}, "verify takes exactly one FILE", "two files"},
  };
  for (const Case& c : cases) {
    const Ran ran = run(c.arguments);
    EXPECT_EQ(ran.status, 2) << c.why;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.why << ": " << ran.err;
    EXPECT_NE(ran.err.find("usage: pelio-codesign"), std::string::npos) << c.why;
  }
}

TEST(CodesignToolLineTest, HelpAndVersionGoToStandardOutput) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"help"}, {"verify", "-h"}, {"sign", "--help"}, {"--version"}}) {
    const Ran ran = run(arguments);
    EXPECT_EQ(ran.status, 0) << arguments.front();
    EXPECT_FALSE(ran.out.empty()) << arguments.front();
    EXPECT_TRUE(ran.err.empty()) << arguments.front();
  }
}

}  // namespace
}  // namespace pelio
