// Reads rows from JSON strictly, in one pass over each object's members.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <simdjson.h>

#include "PelioShared/JsonNumber.h"
#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

namespace od = simdjson::ondemand;

// Nesting allowed inside members we do not read; deeper text is refused rather than recursed into.
constexpr int kMaxNesting = 256;

using Fields = decltype(kProcessRowFields);
constexpr std::size_t kFieldCount = std::tuple_size_v<Fields>;

constexpr std::array<FieldKind, kFieldCount> kKinds = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldKind, kFieldCount>{std::tuple_element_t<I, Fields>::kind...};
}(std::make_index_sequence<kFieldCount>{});

enum class MemberState : std::uint8_t { missing, ok, null, wrongKind, notInteger, outOfRange, duplicate };

// The fields by the length of their names, so that a key is compared with the one or two names
// of its length only.
constexpr std::size_t kLongestName = [] {
  std::size_t longest = 0;
  for (std::string_view name : CodingKeys::kNames) longest = std::max(longest, name.size());
  return longest;
}();

struct NamesOfLength {
  std::uint8_t count = 0;
  std::uint8_t index[kFieldCount] = {};
};

constexpr std::array<NamesOfLength, kLongestName + 1> kByLength = [] {
  std::array<NamesOfLength, kLongestName + 1> table{};
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    NamesOfLength& bucket = table[CodingKeys::kNames[i].size()];
    bucket.index[bucket.count++] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// The position of a member we read, or -1.
int keyIndex(std::string_view key) {
  if (key.size() > kLongestName) return -1;
  const NamesOfLength& bucket = kByLength[key.size()];
  for (std::uint8_t k = 0; k < bucket.count; ++k) {
    const std::uint8_t index = bucket.index[k];
    if (std::memcmp(key.data(), CodingKeys::kNames[index].data(), key.size()) == 0) return index;
  }
  return -1;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when the raw token is exactly `word` (true, false, null), trailing whitespace aside.
bool isAtom(std::string_view raw, std::string_view word) {
  if (raw.substr(0, word.size()) != word) return false;
  for (char c : raw.substr(word.size())) {
    if (!isJsonSpace(c)) return false;
  }
  return true;
}

std::string invalidJson(simdjson::error_code error) {
  return std::string("invalid JSON: ") + simdjson::error_message(error);
}

// Checks that a value we do not read is valid JSON all the way down; on-demand skipping would
// accept `tru`, `01` or "\q". Empty on success, else the error.
std::string validateValue(od::value value, int depth) {
  if (depth > kMaxNesting) return "invalid JSON: nesting too deep";
  od::json_type type;
  if (auto error = value.type().get(type)) return invalidJson(error);
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto error = value.get_object().get(object)) return invalidJson(error);
      for (auto fieldResult : object) {
        od::field field;
        if (auto error = std::move(fieldResult).get(field)) return invalidJson(error);
        std::string_view key;
        if (auto error = field.unescaped_key().get(key)) return invalidJson(error);
        std::string failure = validateValue(field.value(), depth + 1);
        if (!failure.empty()) return failure;
      }
      return {};
    }
    case od::json_type::array: {
      od::array array;
      if (auto error = value.get_array().get(array)) return invalidJson(error);
      for (auto elementResult : array) {
        od::value element;
        if (auto error = std::move(elementResult).get(element)) return invalidJson(error);
        std::string failure = validateValue(element, depth + 1);
        if (!failure.empty()) return failure;
      }
      return {};
    }
    case od::json_type::string: {
      std::string_view text;
      if (auto error = value.get_string().get(text)) return invalidJson(error);
      return {};
    }
    case od::json_type::number:
      return isJsonNumberToken(value.raw_json_token()) ? std::string() : invalidJson(simdjson::NUMBER_ERROR);
    case od::json_type::boolean: {
      const std::string_view raw = value.raw_json_token();
      return isAtom(raw, "true") || isAtom(raw, "false") ? std::string() : invalidJson(simdjson::T_ATOM_ERROR);
    }
    case od::json_type::null:
      return isAtom(value.raw_json_token(), "null") ? std::string() : invalidJson(simdjson::N_ATOM_ERROR);
  }
  return invalidJson(simdjson::TAPE_ERROR);
}

template <typename T>
MemberState readInteger(std::string_view raw, T& out, std::string& failure) {
  JsonInteger number;
  switch (parseJsonInteger(raw, number)) {
    case JsonIntegerForm::integral: break;
    case JsonIntegerForm::fractional: return MemberState::notInteger;
    case JsonIntegerForm::tooLarge: return MemberState::outOfRange;
    case JsonIntegerForm::malformed: failure = invalidJson(simdjson::NUMBER_ERROR); return MemberState::missing;
  }
  if constexpr (std::is_signed_v<T>) {
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + (number.negative ? 1 : 0);
    if (number.magnitude > limit) return MemberState::outOfRange;
    // Negation in unsigned arithmetic: the magnitude of the most negative value has no positive twin.
    out = number.negative ? static_cast<T>(0 - number.magnitude) : static_cast<T>(number.magnitude);
  } else {
    if (number.negative || number.magnitude > std::numeric_limits<T>::max()) return MemberState::outOfRange;
    out = static_cast<T>(number.magnitude);
  }
  return MemberState::ok;
}

MemberState readDouble(od::value& value, double& out, std::string& failure) {
  double number;
  if (value.get_double().get(number) || !std::isfinite(number)) {
    // A valid literal that does not fit a double (1e400) is out of range; anything else is not JSON.
    if (isJsonNumberToken(value.raw_json_token())) return MemberState::outOfRange;
    failure = invalidJson(simdjson::NUMBER_ERROR);
    return MemberState::missing;
  }
  out = number;
  return MemberState::ok;
}

MemberState readBoolean(od::value& value, bool& out, std::string& failure) {
  const std::string_view raw = value.raw_json_token();
  if (isAtom(raw, "true")) {
    out = true;
  } else if (isAtom(raw, "false")) {
    out = false;
  } else {
    failure = invalidJson(simdjson::T_ATOM_ERROR);
    return MemberState::missing;
  }
  return MemberState::ok;
}

MemberState readText(od::value& value, std::string& out, std::string& failure) {
  std::string_view text;
  if (auto error = value.get_string().get(text)) {
    failure = invalidJson(error);
    return MemberState::missing;
  }
  out.assign(text);
  return MemberState::ok;
}

// Reads a value of the field's kind (already checked to be of its JSON type) into field I.
template <std::size_t I>
MemberState readField(od::value& value, ProcessRow& row, std::string& failure) {
  using F = std::tuple_element_t<I, Fields>;
  auto& member = F::of(row);
  if constexpr (F::kind == FieldKind::int32 || F::kind == FieldKind::uint32 || F::kind == FieldKind::uint64) {
    return readInteger(value.raw_json_token(), member, failure);
  } else if constexpr (F::kind == FieldKind::real) {
    return readDouble(value, member, failure);
  } else if constexpr (F::kind == FieldKind::date) {
    return readDouble(value, member.timeIntervalSinceReferenceDate, failure);
  } else if constexpr (F::kind == FieldKind::boolean) {
    return readBoolean(value, member, failure);
  } else {
    return readText(value, member, failure);
  }
}

using FieldReader = MemberState (*)(od::value&, ProcessRow&, std::string&);
constexpr std::array<FieldReader, kFieldCount> kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldReader, kFieldCount>{&readField<I>...};
}(std::make_index_sequence<kFieldCount>{});

// Reads one member into its field; sets `failure` (and returns anything) when the text is not JSON.
MemberState readMember(int index, od::value& value, ProcessRow& row, std::string& failure) {
  od::json_type type;
  if (auto error = value.type().get(type)) {
    failure = invalidJson(error);
    return MemberState::missing;
  }
  if (type == od::json_type::null) {
    if (!isAtom(value.raw_json_token(), "null")) failure = invalidJson(simdjson::N_ATOM_ERROR);
    return MemberState::null;
  }
  const FieldKind kind = kKinds[index];
  const od::json_type wanted = kind == FieldKind::text      ? od::json_type::string
                               : kind == FieldKind::boolean ? od::json_type::boolean
                                                            : od::json_type::number;
  if (type != wanted) {
    failure = validateValue(value, 1);
    return MemberState::wrongKind;
  }
  return kReaders[index](value, row, failure);
}

std::string describe(int index, MemberState state) {
  std::string message = "\"";
  message += CodingKeys::kNames[index];
  message += "\": ";
  switch (state) {
    case MemberState::missing: return message + "missing";
    case MemberState::null: return message + "null";
    case MemberState::wrongKind: {
      const FieldKind kind = kKinds[index];
      return message + (kind == FieldKind::text      ? "expected a string"
                        : kind == FieldKind::boolean ? "expected a boolean"
                                                     : "expected a number");
    }
    case MemberState::notInteger: return message + "expected an integer";
    case MemberState::outOfRange: return message + "out of range";
    case MemberState::duplicate: return message + "duplicate member";
    case MemberState::ok: break;
  }
  return message + "unreadable";
}

// One object into `row`: every member checked, in whatever order the text has them. Empty on
// success, else the error: the text's first JSON fault, or the first bad member in declaration order.
std::string readRow(od::object& object, ProcessRow& row) {
  MemberState states[CodingKeys::kCount] = {};
  std::string failure;
  for (auto fieldResult : object) {
    od::field field;
    if (auto error = std::move(fieldResult).get(field)) return invalidJson(error);
    // Keys without escapes are read in place; an escaped key is unescaped (and so checked).
    std::string_view key;
    const char* raw = field.key().raw();
    const char* end = raw;
    while (*end != '"' && *end != '\\') ++end;
    if (*end == '"') {
      key = std::string_view(raw, static_cast<std::size_t>(end - raw));
    } else if (auto error = field.unescaped_key().get(key)) {
      return invalidJson(error);
    }
    const int index = keyIndex(key);
    if (index < 0) {
      failure = validateValue(field.value(), 1);
    } else if (states[index] != MemberState::missing) {
      failure = validateValue(field.value(), 1);
      states[index] = MemberState::duplicate;
    } else {
      states[index] = readMember(index, field.value(), row, failure);
    }
    if (!failure.empty()) return failure;
  }
  for (int index = 0; index < static_cast<int>(CodingKeys::kCount); ++index) {
    if (states[index] != MemberState::ok) return describe(index, states[index]);
  }
  return {};
}

// A parser and a padded copy of the input per thread, kept so that their buffers are reused.
struct ParseScratch {
  od::parser parser;
  std::string padded;

  simdjson::simdjson_result<od::document> iterate(std::string_view json) {
    padded.assign(json);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    return parser.iterate(simdjson::padded_string_view(padded.data(), json.size(), padded.size()));
  }
};

ParseScratch& scratch() {
  thread_local ParseScratch instance;
  return instance;
}

// Anything after the top-level value makes the text invalid.
bool atEnd(od::document& document) {
  const char* location;
  return document.current_location().get(location) != simdjson::SUCCESS;
}

}  // namespace

Result<ProcessRow> JSONDecoder::decodeRow(std::string_view json) const {
  od::document document;
  if (auto error = scratch().iterate(json).get(document)) return Result<ProcessRow>::failure(invalidJson(error));
  od::json_type type;
  if (auto error = document.type().get(type)) return Result<ProcessRow>::failure(invalidJson(error));
  if (type != od::json_type::object) return Result<ProcessRow>::failure("expected an object");
  od::object object;
  if (auto error = document.get_object().get(object)) return Result<ProcessRow>::failure(invalidJson(error));
  ProcessRow row;
  std::string failure = readRow(object, row);
  // Text that is not JSON is reported as such before any member's fault.
  if (failure.rfind("invalid JSON", 0) != 0 && !atEnd(document)) failure = "invalid JSON: trailing content";
  if (!failure.empty()) return Result<ProcessRow>::failure(std::move(failure));
  return row;
}

Result<std::vector<ProcessRow>> JSONDecoder::decodeSnapshot(std::string_view json) const {
  using Rows = Result<std::vector<ProcessRow>>;
  od::document document;
  if (auto error = scratch().iterate(json).get(document)) return Rows::failure(invalidJson(error));
  od::json_type type;
  if (auto error = document.type().get(type)) return Rows::failure(invalidJson(error));
  if (type != od::json_type::array) return Rows::failure("expected an array");
  od::array array;
  if (auto error = document.get_array().get(array)) return Rows::failure(invalidJson(error));
  std::vector<ProcessRow> rows;
  // Written rows take 300 bytes or more; this guess saves most regrowth, and its cap keeps a huge
  // text that is mostly whitespace from reserving memory it will never fill.
  rows.reserve(std::min<std::size_t>(json.size() / 512, 65536));
  std::size_t index = 0;
  for (auto elementResult : array) {
    const auto prefix = [index] { return "row " + std::to_string(index) + ": "; };
    od::value element;
    if (auto error = std::move(elementResult).get(element)) return Rows::failure(prefix() + invalidJson(error));
    od::json_type elementType;
    if (auto error = element.type().get(elementType)) return Rows::failure(prefix() + invalidJson(error));
    if (elementType != od::json_type::object) {
      std::string failure = validateValue(element, 1);
      return Rows::failure(prefix() + (failure.empty() ? "expected an object" : failure));
    }
    od::object object;
    if (auto error = element.get_object().get(object)) return Rows::failure(prefix() + invalidJson(error));
    std::string failure = readRow(object, rows.emplace_back());
    if (!failure.empty()) return Rows::failure(prefix() + failure);
    ++index;
  }
  if (!atEnd(document)) return Rows::failure("invalid JSON: trailing content");
  return rows;
}

}  // namespace pelio
