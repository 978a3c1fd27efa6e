// Draws the live view on the terminal curses sets up, sending only what changed in one write a
// frame. curses is loaded when the view opens, so the commands that draw nothing never load it.
#include "pelioctl-view/CursesTerminal.h"

#include <curses.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "PelioPlatform/client/SharedLibrary.h"
#include "pelioctl-view/TableFormatter.h"
#include "pelioctl-view/TopView.h"

namespace pelio {
namespace {

// The curses calls the view makes, from the loaded library. The header is used for its types and
// constants only; its macros (getmaxx, wattrset, mvwaddstr ...) have functions of the same names
// in the library, which these members stand for.
struct Curses {
  decltype(&::newterm) newterm;
  decltype(&::set_term) setTerm;
  decltype(&::delscreen) delscreen;
  decltype(&::endwin) endwin;
  decltype(&::raw) raw;
  decltype(&::noecho) noecho;
  decltype(&::nonl) nonl;
  decltype(&::intrflush) intrflush;
  decltype(&::keypad) keypad;
  decltype(&::curs_set) cursSet;
  decltype(&::set_escdelay) setEscdelay;
  decltype(&::has_colors) hasColors;
  decltype(&::start_color) startColor;
  decltype(&::use_default_colors) useDefaultColors;
  decltype(&::init_pair) initPair;
  decltype(&::werase) werase;
  decltype(&::wrefresh) wrefresh;
  decltype(&::wtimeout) wtimeout;
  decltype(&::wgetch) wgetch;
  decltype(&::is_wintouched) isWintouched;
  decltype(&::vidputs) vidputs;
  decltype(&::tigetstr) tigetstr;
  decltype(&::tiparm) tiparm;
  int (*tputs)(const char*, int, int (*)(int));
  int (*maxY)(const WINDOW*);
  int (*maxX)(const WINDOW*);
  int (*curY)(const WINDOW*);
  int (*curX)(const WINDOW*);
  int (*attrSet)(WINDOW*, int);
  int (*moveAddString)(WINDOW*, int, int, const char*);
  int (*moveHorizontalLine)(WINDOW*, int, int, chtype, int);
  WINDOW** standardScreen;

  WINDOW* screen() const { return *standardScreen; }
};

// The library's calls, loaded once; an error when it or one of them is missing.
Result<const Curses*> loadCurses() {
  static Curses curses{};
  static std::optional<Error> failure;
  static bool loaded = false;
  if (loaded) {
    if (failure) return *failure;
    return &curses;
  }
  loaded = true;
  auto library = platform::loadSharedLibrary("libncursesw.so.6");
  if (!library) {
    failure = library.error();
    return *failure;
  }
  bool complete = true;
  auto bind = [&](auto& member, const char* name) {
    void* address = platform::sharedLibrarySymbol(*library, name);
    if (address == nullptr) {
      complete = false;
      failure = Error{0, std::string("the curses library has no ") + name};
    }
    member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(address);
  };
  bind(curses.newterm, "newterm");
  bind(curses.setTerm, "set_term");
  bind(curses.delscreen, "delscreen");
  bind(curses.endwin, "endwin");
  bind(curses.raw, "raw");
  bind(curses.noecho, "noecho");
  bind(curses.nonl, "nonl");
  bind(curses.intrflush, "intrflush");
  bind(curses.keypad, "keypad");
  bind(curses.cursSet, "curs_set");
  bind(curses.setEscdelay, "set_escdelay");
  bind(curses.hasColors, "has_colors");
  bind(curses.startColor, "start_color");
  bind(curses.useDefaultColors, "use_default_colors");
  bind(curses.initPair, "init_pair");
  bind(curses.werase, "werase");
  bind(curses.wrefresh, "wrefresh");
  bind(curses.wtimeout, "wtimeout");
  bind(curses.wgetch, "wgetch");
  bind(curses.isWintouched, "is_wintouched");
  bind(curses.vidputs, "vidputs");
  bind(curses.tigetstr, "tigetstr");
  bind(curses.tiparm, "tiparm");
  bind(curses.tputs, "tputs");
  bind(curses.maxY, "getmaxy");
  bind(curses.maxX, "getmaxx");
  bind(curses.curY, "getcury");
  bind(curses.curX, "getcurx");
  bind(curses.attrSet, "wattrset");
  bind(curses.moveAddString, "mvwaddstr");
  bind(curses.moveHorizontalLine, "mvwhline");
  bind(curses.standardScreen, "stdscr");
  if (!complete) return *failure;
  return &curses;
}

class CursesTerminal final : public TopTerminal {
 public:
  CursesTerminal(const Curses& curses, SCREEN* screen, FILE* output, bool colours)
      : c_(curses), screen_(screen), output_(output) {
    building_ = this;
    // raw rather than cbreak: Ctrl-C comes as a key, so quitting always passes through the
    // destructor that restores the terminal, with no signal handler of ours.
    c_.raw();
    c_.noecho();
    c_.nonl();
    c_.intrflush(c_.screen(), FALSE);
    c_.keypad(c_.screen(), TRUE);
    c_.cursSet(0);
    // Esc closes a prompt; without this curses would wait a second for the rest of a sequence.
    c_.setEscdelay(25);
    // Without colours the selection stands out in reverse video, the column header underlined.
    styles_ = {A_NORMAL, A_BOLD, A_BOLD | A_UNDERLINE, A_REVERSE, A_BOLD};
    if (colours && c_.hasColors() && c_.startColor() == OK) {
      c_.useDefaultColors();
      c_.initPair(1, COLOR_CYAN, -1);
      c_.initPair(2, COLOR_BLACK, COLOR_GREEN);
      c_.initPair(3, COLOR_BLACK, COLOR_CYAN);
      c_.initPair(4, COLOR_YELLOW, -1);
      styles_ = {A_NORMAL, COLOR_PAIR(1) | A_BOLD, COLOR_PAIR(2), COLOR_PAIR(3), COLOR_PAIR(4)};
    }
    // tigetstr answers (char*)-1 for a name that is not a string capability, 0 for one the
    // terminal lacks.
    auto capability = [this](const char* name) -> const char* {
      const char* value = c_.tigetstr(name);
      return value == reinterpret_cast<const char*>(-1) ? nullptr : value;
    };
    cursorAddress_ = capability("cup");
    clearLine_ = capability("el");
  }
  ~CursesTerminal() override {
    building_ = nullptr;
    c_.cursSet(1);
    c_.endwin();
    c_.delscreen(screen_);
  }
  CursesTerminal(const CursesTerminal&) = delete;
  CursesTerminal& operator=(const CursesTerminal&) = delete;

  Size size() override {
    int height = c_.maxY(c_.screen());
    int width = c_.maxX(c_.screen());
    return Size{static_cast<std::size_t>(width > 0 ? width : 0), static_cast<std::size_t>(height > 0 ? height : 0)};
  }

  void draw(const std::vector<TopLine>& lines) override {
    if (cursorAddress_ == nullptr) {
      drawThroughCurses(lines);
      return;
    }
    WINDOW* window = c_.screen();
    const Size now = size();
    // curses paints its own screen, which stays empty, at the start and after a resize, clearing
    // the terminal: then every line is drawn again. Untouched, it sends nothing.
    if (c_.isWintouched(window)) {
      c_.wrefresh(window);
      repaint_ = true;
    }
    if (now.width != drawnSize_.width || now.height != drawnSize_.height) repaint_ = true;
    // A terminal of no columns or no lines shows nothing; whatever comes next is drawn whole.
    if (now.width == 0 || now.height == 0) return;
    drawn_.resize(now.height);
    drawnSize_ = now;
    frame_.clear();
    for (std::size_t row = 0; row < now.height; ++row) {
      // The bottom-right cell is never written: on a terminal with automatic margins that
      // scrolls the whole screen up a line.
      const std::size_t room = row + 1 == now.height ? now.width - 1 : now.width;
      TopLine line;
      // The lines' texts are escaped where they are made; escaped again here (which changes no
      // escaped text), nothing a line holds can reach the terminal as a control sequence, as
      // nothing could while curses drew every character.
      if (row < lines.size()) line = {clipToWidth(escapeForTerminal(lines[row].text), room), lines[row].style};
      if (!repaint_ && line == drawn_[row]) continue;
      drawLine(row, line, drawn_[row], room, now.width);
      drawn_[row] = std::move(line);
    }
    repaint_ = false;
    if (frame_.empty()) return;
    setStyle(A_NORMAL);
    // The cursor (hidden) is left at the start of the last line, where curses's own moves, when
    // it ends the view, land whatever it believes: it believes the top left, and its moves down
    // stop at the last line.
    moveTo(now.height - 1, 0);
    std::fwrite(frame_.data(), 1, frame_.size(), output_);
    std::fflush(output_);
  }

  void suspend() override {
    c_.cursSet(1);
    c_.endwin();
  }
  void resume() override {
    // A refresh after endwin puts the program's modes back and redraws curses's screen; the view's
    // lines are drawn again over it.
    c_.wrefresh(c_.screen());
    c_.cursSet(0);
    if (cursorAddress_ != nullptr) {
      repaint_ = true;
      std::vector<TopLine> last = drawn_;
      draw(last);
    }
  }

  std::optional<int> waitForEvent(std::chrono::milliseconds timeout) override {
    long long ms = std::min<long long>(timeout.count(), std::numeric_limits<int>::max());
    c_.wtimeout(c_.screen(), static_cast<int>(ms < 0 ? 0 : ms));
    int key = c_.wgetch(c_.screen());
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
  // The old way, for a terminal without cursor addressing or line clearing: curses draws the
  // lines, sending the difference, in a write for each stretch of changed cells.
  void drawThroughCurses(const std::vector<TopLine>& lines) {
    // erase, not clear: clear would repaint the whole screen and flicker; erase only blanks the
    // virtual screen, and refresh sends the difference.
    WINDOW* window = c_.screen();
    c_.werase(window);
    int height = c_.maxY(window);
    int width = c_.maxX(window);
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < height; ++i) {
      const TopLine& line = lines[i];
      chtype style = styleOf(line.style);
      c_.attrSet(window, static_cast<int>(style));
      // The bottom-right cell cannot be written without scrolling; curses reports that as an error
      // and leaves the rest of the line drawn, which is all we want.
      c_.moveAddString(window, static_cast<int>(i), 0, line.text.c_str());
      // Bars (the column header, the selection) run the whole width.
      if (isBar(line.style)) {
        int x = c_.curX(window);
        if (c_.curY(window) == static_cast<int>(i) && x < width) {
          c_.moveHorizontalLine(window, static_cast<int>(i), x, ' ', width - x);
        }
      }
      c_.attrSet(window, A_NORMAL);
    }
    c_.wrefresh(window);
  }

  // Bars (the column header, the selection) run the whole width.
  static bool isBar(TopStyle style) { return style == TopStyle::columns || style == TopStyle::selected; }
  chtype styleOf(TopStyle style) const { return styles_[static_cast<std::size_t>(style) % styles_.size()]; }

  static bool isAscii(std::string_view text) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }

  // Sends what turns line `before` (as drawn) into `line` on the terminal's row, room columns of
  // it usable: between two lines of plain ASCII in one style only the stretch that differs, else
  // the whole line.
  void drawLine(std::size_t row, const TopLine& line, const TopLine& before, std::size_t room, std::size_t width) {
    const bool bar = isBar(line.style);
    const chtype style = styleOf(line.style);
    if (!repaint_ && line.style == before.style && isAscii(line.text) && isAscii(before.text)) {
      // One column a byte: both lines as the cells they fill, blanks after the text.
      auto cell = [room](const std::string& text, std::size_t at) { return at < text.size() ? text[at] : ' '; };
      std::size_t first = 0;
      while (first < room && cell(line.text, first) == cell(before.text, first)) ++first;
      if (first == room) return;
      std::size_t last = room - 1;
      while (last > first && cell(line.text, last) == cell(before.text, last)) --last;
      moveTo(row, first);
      setStyle(style);
      if (!bar && last >= line.text.size() && room == width && clearLine_ != nullptr) {
        // The rest of the row blank: what is left of the text, then the row cleared.
        if (first < line.text.size()) frame_.append(line.text, first, line.text.size() - first);
        setStyle(A_NORMAL);
        putString(clearLine_);
        return;
      }
      for (std::size_t at = first; at <= last; ++at) frame_.push_back(cell(line.text, at));
      return;
    }
    moveTo(row, 0);
    setStyle(style);
    frame_ += line.text;
    const std::size_t used = displayWidth(line.text);
    if (bar || clearLine_ == nullptr) {
      // A bar in its colour to the end; without line clearing, blanks over what was there.
      frame_.append(room - std::min(room, used), ' ');
      setStyle(A_NORMAL);
      return;
    }
    setStyle(A_NORMAL);
    // Not at the last column: there a clear could take the character just written with it.
    if (used < width) putString(clearLine_);
  }

  void moveTo(std::size_t row, std::size_t column) {
    putString(c_.tiparm(cursorAddress_, static_cast<int>(row), static_cast<int>(column)));
  }

  // The sequences go into the frame through curses's own, which also tracks the attributes it
  // believes set, so that what it sends itself later starts from the truth.
  void setStyle(chtype style) { c_.vidputs(style, &appendToFrame); }
  void putString(const char* sequence) {
    if (sequence != nullptr) c_.tputs(sequence, 1, &appendToFrame);
  }
  static int appendToFrame(int c) {
    building_->frame_.push_back(static_cast<char>(c));
    return c;
  }

  const Curses& c_;
  SCREEN* screen_;
  FILE* output_;
  std::array<chtype, 5> styles_{};
  // The terminal's cursor addressing and clear-to-end-of-line; none where it has no such thing.
  const char* cursorAddress_ = nullptr;
  const char* clearLine_ = nullptr;
  // What the terminal shows: each row's line as drawn, and the size it was drawn for.
  std::vector<TopLine> drawn_;
  Size drawnSize_{0, 0};
  bool repaint_ = true;
  // The bytes of the frame being drawn, sent in one write.
  std::string frame_;
  // The terminal whose frame the output function of curses appends to (there is one at a time).
  static inline CursesTerminal* building_ = nullptr;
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
  auto curses = loadCurses();
  if (!curses) return curses.error();
  const Curses& c = **curses;
  // newterm rather than initscr: initscr ends the process when the terminal is unknown.
  SCREEN* screen = c.newterm(term, stdout, stdin);
  if (screen == nullptr) return Error{0, std::string("unknown terminal type '") + term + "'"};
  c.setTerm(screen);
  // https://no-color.org: set and not empty, no colours.
  const char* noColor = std::getenv("NO_COLOR");
  bool colours = noColor == nullptr || *noColor == '\0';
  return std::unique_ptr<TopTerminal>(new CursesTerminal(c, screen, stdout, colours));
}

}  // namespace pelio
