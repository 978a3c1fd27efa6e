// A validating JSON pretty printer that copies scalars verbatim.
#include "pelioctl-view/PrettyJson.h"

#include <cstddef>

namespace pelio {
namespace {

constexpr std::size_t kMaxDepth = 512;

class Printer {
 public:
  explicit Printer(std::string_view text) : text_(text) { out_.reserve(text.size() * 2); }

  Result<std::string> run() {
    skipSpace();
    if (!value(0)) return failure();
    skipSpace();
    if (pos_ != text_.size()) {
      fail("unexpected text after the document");
      return failure();
    }
    out_ += '\n';
    return std::move(out_);
  }

 private:
  Result<std::string> failure() const {
    return Error{0, "not JSON at byte " + std::to_string(errorAt_) + ": " + error_};
  }

  bool fail(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
      errorAt_ = pos_;
    }
    return false;
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  void newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  bool value(std::size_t depth) {
    if (atEnd()) return fail("expected a value, found the end");
    switch (peek()) {
      case '{': return container(depth, '{', '}');
      case '[': return container(depth, '[', ']');
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (peek() == '-' || isDigit(peek())) return number();
        return fail("expected a value");
    }
  }

  bool container(std::size_t depth, char open, char close) {
    if (depth + 1 > kMaxDepth) return fail("nested deeper than 512 levels");
    out_ += open;
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == close) {
      out_ += close;
      ++pos_;
      return true;
    }
    for (;;) {
      newline(depth + 1);
      if (open == '{') {
        if (atEnd() || peek() != '"') return fail("expected a member name");
        if (!string()) return false;
        skipSpace();
        if (atEnd() || peek() != ':') return fail("expected ':' after a member name");
        ++pos_;
        out_ += ": ";
        skipSpace();
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (atEnd()) return fail(std::string("expected ',' or '") + close + "', found the end");
      if (peek() == ',') {
        out_ += ',';
        ++pos_;
        skipSpace();
        continue;
      }
      if (peek() == close) {
        newline(depth);
        out_ += close;
        ++pos_;
        return true;
      }
      return fail(std::string("expected ',' or '") + close + "'");
    }
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool string() {
    std::size_t start = pos_;
    ++pos_;  // the opening quote
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        out_.append(text_.substr(start, pos_ - start));
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        ++pos_;
        if (atEnd()) break;
        char escape = peek();
        if (escape == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= text_.size() || !isHex(text_[pos_ + i])) return fail("bad \\u escape");
          }
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
          return fail("bad escape in a string");
        }
      }
      ++pos_;
    }
    return fail("unterminated string");
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected a value");
    out_.append(word);
    pos_ += word.size();
    return true;
  }

  bool digits() {
    std::size_t start = pos_;
    while (!atEnd() && isDigit(peek())) ++pos_;
    return pos_ > start;
  }

  bool number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (atEnd() || !isDigit(peek())) return fail("expected a digit");
    if (peek() == '0') {
      ++pos_;
      if (!atEnd() && isDigit(peek())) return fail("a number may not start with 0");
    } else {
      digits();
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail("expected a digit after '.'");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fail("expected a digit in the exponent");
    }
    out_.append(text_.substr(start, pos_ - start));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string out_;
  std::string error_;
  std::size_t errorAt_ = 0;
};

}  // namespace

Result<std::string> prettyPrintJson(std::string_view json) { return Printer(json).run(); }

}  // namespace pelio
