// Draws the live view with curses, which sends only the cells that changed.
#include "pelioctl/CursesTerminal.h"

#include <curses.h>
#include <langinfo.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace pelio {
namespace {

class CursesTerminal final : public TopTerminal {
 public:
  explicit CursesTerminal(SCREEN* screen) : screen_(screen) {
    // raw rather than cbreak: Ctrl-C comes as a key, so quitting always passes through the
    // destructor that restores the terminal, with no signal handler of ours.
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    curs_set(0);
  }
  ~CursesTerminal() override {
    curs_set(1);
    endwin();
    delscreen(screen_);
  }
  CursesTerminal(const CursesTerminal&) = delete;
  CursesTerminal& operator=(const CursesTerminal&) = delete;

  Size size() override {
    int height = getmaxy(stdscr);
    int width = getmaxx(stdscr);
    return Size{static_cast<std::size_t>(width > 0 ? width : 0), static_cast<std::size_t>(height > 0 ? height : 0)};
  }

  void draw(const std::vector<std::string>& lines) override {
    // erase, not clear: clear would repaint the whole screen and flicker; erase only blanks the
    // virtual screen, and refresh sends the difference.
    werase(stdscr);
    int height = getmaxy(stdscr);
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < height; ++i) {
      // The bottom-right cell cannot be written without scrolling; curses reports that as an error
      // and leaves the rest of the line drawn, which is all we want.
      mvwaddstr(stdscr, static_cast<int>(i), 0, lines[i].c_str());
    }
    wrefresh(stdscr);
  }

  std::optional<int> waitForEvent(std::chrono::milliseconds timeout) override {
    long long ms = std::min<long long>(timeout.count(), std::numeric_limits<int>::max());
    wtimeout(stdscr, static_cast<int>(ms < 0 ? 0 : ms));
    int key = wgetch(stdscr);
    if (key == ERR) return std::nullopt;
    if (key == KEY_RESIZE) return kTopKeyResize;
    return key;
  }

 private:
  SCREEN* screen_;
};

bool localeIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

}  // namespace

Result<std::unique_ptr<TopTerminal>> openCursesTerminal() {
  // Names and paths are UTF-8 (escaped where they are not); curses must not split them into bytes.
  std::setlocale(LC_CTYPE, "");
  if (!localeIsUtf8()) std::setlocale(LC_CTYPE, "C.UTF-8");
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return Error{0, "TERM is not set"};
  // newterm rather than initscr: initscr ends the process when the terminal is unknown.
  SCREEN* screen = newterm(term, stdout, stdin);
  if (screen == nullptr) return Error{0, std::string("unknown terminal type '") + term + "'"};
  set_term(screen);
  return std::unique_ptr<TopTerminal>(new CursesTerminal(screen));
}

}  // namespace pelio
