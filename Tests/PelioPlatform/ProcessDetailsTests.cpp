// The live view's own reads of a process: parsed from literal /proc text, and read from this one.
#include "PelioPlatform/client/ProcessDetails.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Support/IdleChild.h"

namespace pelio::platform {
namespace {

TEST(ProcessDetailsTest, CommandLinesJoinTheirArguments) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string expected;
    const char* why;
  } cases[] = {
      {"/usr/bin/python3\0-m\0http.server\0"s, "/usr/bin/python3 -m http.server", "arguments end in NUL"},
      {""s, "", "a kernel thread has none"},
      {"nginx: worker process\0\0\0\0"s, "nginx: worker process", "a rewritten title padded with NULs"},
      {"sh\0-c\0\0echo\0"s, "sh -c  echo", "an empty argument stays a gap"},
      {"no-terminator"s, "no-terminator", "cut at the read's limit"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCommandLine(c.bytes), c.expected) << c.why;
}

TEST(ProcessDetailsTest, FiguresComeFromAfterTheLastParenthesis) {
  // A name holding ") (" and digits must not shift the fields.
  const std::string stat =
      "4242 (evil) (1 2 3) S 1 4242 4242 0 -1 4194560 300 0 0 0 12 5 0 0 25 5 3 0 123456 "
      "10485760 812 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  auto figures = parseProcessFigures(stat, 4096);
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->priority, 25);
  EXPECT_EQ(figures->nice, 5);
  EXPECT_EQ(figures->residentBytes, 812u * 4096);

  // A real-time process has a negative priority and nice 0.
  auto realTime = parseProcessFigures("9 (rcu_preempt) I 2 0 0 0 -1 2129984 0 0 0 0 0 40 0 0 -2 0 1 0 15 0 0\n", 4096);
  ASSERT_TRUE(realTime.has_value());
  EXPECT_EQ(realTime->priority, -2);
  EXPECT_EQ(realTime->residentBytes, 0u);
}

TEST(ProcessDetailsTest, StatTextThatDoesNotReadGivesNone) {
  const char* cases[] = {
      "",                                                   // the process ended mid-read
      "4242 no parenthesis S 1 2 3",                        // no name
      "4242 (short) S 1 2 3\n",                             // cut before the figures
      "4242 (x) S 1 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 pri 5 3 0 1 1 812\n",   // a priority that is not a number
      "4242 (x) S 1 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 3 0 1 1 -812\n",   // a negative page count
  };
  for (const char* text : cases) EXPECT_FALSE(parseProcessFigures(text, 4096).has_value()) << text;
}

TEST(ProcessDetailsTest, ReadsThisProcess) {
  auto line = readCommandLine(::getpid());
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("PelioPlatformTests"), std::string::npos) << *line;
  auto figures = readProcessFigures(::getpid());
  ASSERT_TRUE(figures.has_value());
  EXPECT_GT(figures->residentBytes.value_or(0), 0u);
  EXPECT_EQ(figures->nice, ::getpriority(PRIO_PROCESS, 0));
  EXPECT_FALSE(readCommandLine(0x3fffffff).has_value()) << "no such process";
  EXPECT_FALSE(readProcessFigures(-1).has_value());
}

TEST(ProcessDetailsTest, AKeptStatFileReadsFreshFiguresUntilItsProcessEnds) {
  testing::IdleChild child;
  ASSERT_GT(child.pid(), 0);
  ProcessFiguresReader reader;
  auto first = reader.read(child.pid());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(reader.keptFiles(), 1u);
  // Read again from the kept file: the figures as they are now, not as they were.
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(child.pid()), 7), 0);
  auto second = reader.read(child.pid());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->nice, 7);
  // The same priority as a fresh open reads (the resident size may move while the child starts).
  auto opened = readProcessFigures(child.pid());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(second->priority, opened->priority);
  EXPECT_EQ(reader.keptFiles(), 1u);
  // Ended and reaped, it reads nothing, and its file is let go rather than kept for the PID.
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(child.awaitChange(0).has_value());
  EXPECT_FALSE(reader.read(child.pid()).has_value());
  EXPECT_EQ(reader.keptFiles(), 0u);
  // This process, read through the reader as well.
  EXPECT_EQ(reader.read(::getpid())->nice, ::getpriority(PRIO_PROCESS, 0));
  EXPECT_FALSE(reader.read(-1).has_value());
}

TEST(ProcessDetailsTest, LocalTimeFollowsTheZone) {
  const char* saved = std::getenv("TZ");
  std::string before = saved ? saved : "";
  ::setenv("TZ", "UTC0", 1);
  EXPECT_EQ(localTimeText(1700000000), "2023-11-14 22:13:20 UTC");
  ::setenv("TZ", "EST5", 1);
  EXPECT_EQ(localTimeText(1700000000), "2023-11-14 17:13:20 EST");
  EXPECT_EQ(localTimeText(1e300), "-");
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace pelio::platform
