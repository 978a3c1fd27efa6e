// Draws the live view with curses, which sends only the cells that changed.
#include "pelioctl/CursesTerminal.h"

#include <curses.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace pelio {
namespace {

class CursesTerminal final : public TopTerminal {
 public:
  CursesTerminal(SCREEN* screen, bool colours) : screen_(screen) {
    // raw rather than cbreak: Ctrl-C comes as a key, so quitting always passes through the
    // destructor that restores the terminal, with no signal handler of ours.
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    curs_set(0);
    // Esc closes a prompt; without this curses would wait a second for the rest of a sequence.
    set_escdelay(25);
    // Without colours the selection stands out in reverse video, the column header underlined.
    styles_ = {A_NORMAL, A_BOLD, A_BOLD | A_UNDERLINE, A_REVERSE, A_BOLD};
    if (colours && has_colors() && start_color() == OK) {
      use_default_colors();
      init_pair(1, COLOR_CYAN, -1);
      init_pair(2, COLOR_BLACK, COLOR_GREEN);
      init_pair(3, COLOR_BLACK, COLOR_CYAN);
      init_pair(4, COLOR_YELLOW, -1);
      styles_ = {A_NORMAL, COLOR_PAIR(1) | A_BOLD, COLOR_PAIR(2), COLOR_PAIR(3), COLOR_PAIR(4)};
    }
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

  void draw(const std::vector<TopLine>& lines) override {
    // erase, not clear: clear would repaint the whole screen and flicker; erase only blanks the
    // virtual screen, and refresh sends the difference.
    werase(stdscr);
    int height = getmaxy(stdscr);
    int width = getmaxx(stdscr);
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < height; ++i) {
      const TopLine& line = lines[i];
      chtype style = styles_[static_cast<std::size_t>(line.style) % styles_.size()];
      wattrset(stdscr, static_cast<int>(style));
      // The bottom-right cell cannot be written without scrolling; curses reports that as an error
      // and leaves the rest of the line drawn, which is all we want.
      mvwaddstr(stdscr, static_cast<int>(i), 0, line.text.c_str());
      // Bars (the column header, the selection) run the whole width.
      if (line.style == TopStyle::columns || line.style == TopStyle::selected) {
        int x = getcurx(stdscr);
        if (getcury(stdscr) == static_cast<int>(i) && x < width) mvwhline(stdscr, static_cast<int>(i), x, ' ', width - x);
      }
      wattrset(stdscr, A_NORMAL);
    }
    wrefresh(stdscr);
  }

  std::optional<int> waitForEvent(std::chrono::milliseconds timeout) override {
    long long ms = std::min<long long>(timeout.count(), std::numeric_limits<int>::max());
    wtimeout(stdscr, static_cast<int>(ms < 0 ? 0 : ms));
    int key = wgetch(stdscr);
    if (key == ERR) return std::nullopt;
    switch (key) {
      case KEY_RESIZE: return kTopKeyResize;
      case KEY_UP: return kTopKeyUp;
      case KEY_DOWN: return kTopKeyDown;
      case KEY_PPAGE: return kTopKeyPageUp;
      case KEY_NPAGE: return kTopKeyPageDown;
      case KEY_HOME: return kTopKeyHome;
      case KEY_END: return kTopKeyEnd;
      case KEY_BACKSPACE: return kTopKeyBackspace;
      case KEY_ENTER: return kTopKeyEnter;
      default: break;
    }
    if (key >= KEY_F(1) && key <= KEY_F(12)) return topFunctionKey(key - KEY_F(0));
    // Other special keys mean nothing to the view.
    if (key > 0xff) return 0;
    return key;
  }

 private:
  SCREEN* screen_;
  std::array<chtype, 5> styles_{};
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
  // https://no-color.org: set and not empty, no colours.
  const char* noColor = std::getenv("NO_COLOR");
  bool colours = noColor == nullptr || *noColor == '\0';
  return std::unique_ptr<TopTerminal>(new CursesTerminal(screen, colours));
}

}  // namespace pelio
