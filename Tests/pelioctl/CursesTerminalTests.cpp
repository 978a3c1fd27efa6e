// The live view's terminal on a pseudo-terminal: what reaches the terminal of the lines it draws.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelioctl-view/CursesTerminal.h"
#include "pelioctl-view/TopView.h"

namespace pelio {
namespace {

// Runs draw with this process's standard input and output on a new pseudo-terminal of 80 x 24 and
// TERM=xterm, and gives everything written to the terminal meanwhile; none when it could not be set
// up. Standard input and output, TERM and the locale are put back afterwards.
std::optional<std::string> writtenToTheTerminal(const std::function<void(TopTerminal&)>& draw) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return std::nullopt;
  std::string written;
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      written.append(chunk, static_cast<std::size_t>(n));
    }
  });
  std::fflush(stdout);
  const int savedIn = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int savedOut = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const char* oldTerm = std::getenv("TERM");
  const std::optional<std::string> term = oldTerm ? std::optional<std::string>(oldTerm) : std::nullopt;
  const std::string locale = std::setlocale(LC_CTYPE, nullptr);
  ::setenv("TERM", "xterm", 1);
  bool opened = false;
  if (savedIn >= 0 && savedOut >= 0 && ::dup2(slave, 0) == 0 && ::dup2(slave, 1) == 1) {
    auto terminal = openCursesTerminal();
    if (terminal) {
      opened = true;
      draw(**terminal);
    }
  }
  std::fflush(stdout);
  if (savedIn >= 0) ::dup2(savedIn, 0), ::close(savedIn);
  if (savedOut >= 0) ::dup2(savedOut, 1), ::close(savedOut);
  term ? ::setenv("TERM", term->c_str(), 1) : ::unsetenv("TERM");
  std::setlocale(LC_CTYPE, locale.c_str());
  // The last descriptor of the terminal's side closed, the reader sees its end.
  ::close(slave);
  reader.join();
  ::close(master);
  if (!opened) return std::nullopt;
  return written;
}

TEST(CursesTerminalTest, NoLineReachesTheTerminalAsAControlSequence) {
  // A title sequence (OSC 0), which the terminal's own drawing never sends, in each kind of line.
  const std::string title = "\x1b]0;taken\x07";
  const auto written = writtenToTheTerminal([&](TopTerminal& terminal) {
    terminal.draw({{"header " + title, TopStyle::header},
                   {"PID NAME", TopStyle::columns},
                   {"1 plain" + title + "tail", TopStyle::normal},
                   {"2 \xe2\x94\x94\xe2\x94\x80 tree" + title, TopStyle::selected}});
    terminal.draw({{"header", TopStyle::header},
                   {"PID NAME", TopStyle::columns},
                   {"1 plain" + title + "tall", TopStyle::normal}});
  });
  if (!written) GTEST_SKIP() << "no pseudo-terminal or no xterm entry in the terminal database here";
  EXPECT_EQ(written->find("\x1b]"), std::string::npos) << "a line's escape sequence reached the terminal";
  EXPECT_EQ(written->find('\x07'), std::string::npos);
  EXPECT_NE(written->find("\\x1b]0;taken\\x07"), std::string::npos) << "the sequence is shown, escaped";
  EXPECT_NE(written->find("tree"), std::string::npos);
}

}  // namespace
}  // namespace pelio
