// Parses the code-signing requirement language and evaluates a requirement against a signature.
#include "PelioPlatform/CodeRequirement.h"


namespace pelio {
namespace {

enum class TokenKind : uint8_t { word = 1, string = 2 };

struct Token {
  TokenKind kind;
  std::string text;   // the word, or the string's value with escapes undone
  size_t offset = 0;  // where the token starts in the text, for messages
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error parseError(size_t offset, const std::string& what) {
  return Error{0, "requirement: " + what + " at offset " + std::to_string(offset)};
}

// Splits text into words and quoted strings. Every token is followed by whitespace or the end of
// the text, so `identifier"x"` or `"a""b"` are errors rather than guesses.
Result<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    if (text[i] == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          if (i + 1 >= text.size() || (text[i + 1] != '"' && text[i + 1] != '\\')) {
            return parseError(i, "unknown escape in string (only \\\" and \\\\ are allowed)");
          }
          value += text[i + 1];
          i += 2;
          continue;
        }
        if (c < 0x20 || c == 0x7f) return parseError(i, "control character in string");
        value += static_cast<char>(c);
        ++i;
      }
      if (!closed) return parseError(start, "string without its closing quote");
      if (value.empty()) return parseError(start, "empty string");
      tokens.push_back({TokenKind::string, std::move(value), start});
    } else {
      while (i < text.size() && !isSpace(text[i]) && text[i] != '"') ++i;
      if (i < text.size() && text[i] == '"') return parseError(i, "quote inside a word");
      tokens.push_back({TokenKind::word, std::string(text.substr(start, i - start)), start});
    }
    if (i < text.size() && !isSpace(text[i])) return parseError(i, "tokens must be separated by whitespace");
  }
  return tokens;
}

class ClauseParser {
 public:
  ClauseParser(const std::vector<Token>& tokens, size_t textSize) : tokens_(tokens), end_(textSize) {}

  Result<CodeRequirement::Clause> clause() {
    const Token* first = next();
    if (first == nullptr) return parseError(end_, "expected a clause");
    if (first->kind != TokenKind::word) return parseError(first->offset, "expected a clause, found a string");
    if (first->text == "identifier") {
      auto value = string("identifier");
      if (!value) return value.error();
      return CodeRequirement::Clause{CodeRequirement::ClauseKind::identifier, std::move(*value)};
    }
    if (first->text == "anchor") {
      if (auto s = word("apple"); !s) return s.error();
      if (auto s = word("generic"); !s) return s.error();
      return CodeRequirement::Clause{CodeRequirement::ClauseKind::anchorTrusted, {}};
    }
    if (first->text == "certificate") {
      if (auto s = word("leaf[subject.OU]"); !s) return s.error();
      if (auto s = word("="); !s) return s.error();
      auto value = string("=");
      if (!value) return value.error();
      return CodeRequirement::Clause{CodeRequirement::ClauseKind::leafOrganizationalUnit, std::move(*value)};
    }
    return parseError(first->offset, "unknown clause '" + first->text + "'");
  }

  bool atEnd() const { return position_ == tokens_.size(); }

  // Consumes the `and` between clauses.
  Status conjunction() {
    const Token* token = next();
    if (token->kind == TokenKind::word && token->text == "and") return success();
    return parseError(token->offset, "expected 'and' between clauses");
  }

 private:
  const Token* next() { return position_ < tokens_.size() ? &tokens_[position_++] : nullptr; }

  Status word(std::string_view expected) {
    const Token* token = next();
    if (token == nullptr) return parseError(end_, "expected '" + std::string(expected) + "'");
    if (token->kind != TokenKind::word || token->text != expected) {
      return parseError(token->offset, "expected '" + std::string(expected) + "'");
    }
    return success();
  }

  Result<std::string> string(std::string_view after) {
    const Token* token = next();
    if (token == nullptr) return parseError(end_, "expected a quoted string after '" + std::string(after) + "'");
    if (token->kind != TokenKind::string) {
      return parseError(token->offset, "expected a quoted string after '" + std::string(after) + "'");
    }
    return token->text;
  }

  const std::vector<Token>& tokens_;
  size_t end_;
  size_t position_ = 0;
};

}  // namespace

Result<CodeRequirement> CodeRequirement::parse(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return tokens.error();
  ClauseParser parser(*tokens, text.size());
  CodeRequirement requirement;
  while (true) {
    auto clause = parser.clause();
    if (!clause) return clause.error();
    requirement.clauses_.push_back(std::move(*clause));
    if (parser.atEnd()) break;
    if (auto s = parser.conjunction(); !s) return s.error();
  }
  return requirement;
}

bool CodeRequirement::isSatisfiedBy(const platform::SigningInfo& info) const {
  // A requirement that did not parse never exists, but an empty one would admit everybody.
  if (clauses_.empty()) return false;
  for (const Clause& clause : clauses_) {
    switch (clause.kind) {
      case ClauseKind::identifier:
        if (info.identifier != clause.value) return false;
        break;
      case ClauseKind::anchorTrusted:
        if (!info.anchorTrusted) return false;
        break;
      case ClauseKind::leafOrganizationalUnit:
        if (info.leafOrganizationalUnit != clause.value) return false;
        break;
    }
  }
  return true;
}

}  // namespace pelio
