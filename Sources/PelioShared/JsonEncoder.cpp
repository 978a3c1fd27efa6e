// Writes rows as compact JSON into one growing buffer.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "PelioShared/JsonWriter.h"
#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

using Fields = decltype(kProcessRowFields);
constexpr std::size_t kFieldCount = std::tuple_size_v<Fields>;

// What goes before field I's value: `{"pid":` for the first, `,"ppid":` for the others.
template <std::size_t I>
constexpr auto kMemberPrefix = [] {
  constexpr std::string_view name = std::get<I>(kProcessRowFields).name;
  std::array<char, name.size() + 4> prefix{};
  prefix[0] = I == 0 ? '{' : ',';
  prefix[1] = '"';
  for (std::size_t i = 0; i < name.size(); ++i) prefix[2 + i] = name[i];
  prefix[name.size() + 2] = '"';
  prefix[name.size() + 3] = ':';
  return prefix;
}();

// The most a value of this kind takes, texts aside (those depend on their length).
constexpr std::size_t maxValueBytes(FieldKind kind) {
  switch (kind) {
    case FieldKind::boolean: return 5;  // false
    case FieldKind::text: return 0;
    default: return kMaxJsonNumberBytes;
  }
}

// Everything in a row but its texts' contents: names, punctuation, numbers and booleans at their
// longest, and the closing brace.
constexpr std::size_t kRowFixedBytes = [] {
  std::size_t bytes = 1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((bytes += kMemberPrefix<I>.size() + maxValueBytes(std::tuple_element_t<I, Fields>::kind)), ...);
  }(std::make_index_sequence<kFieldCount>{});
  return bytes;
}();

std::size_t maxRowBytes(const ProcessRow& row) {
  std::size_t bytes = kRowFixedBytes;
  forEachField(kProcessRowFields, [&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (F::kind == FieldKind::text) bytes += maxJsonStringBytes(F::of(row).size());
  });
  return bytes;
}

template <std::size_t N>
char* put(char* out, const char (&literal)[N]) {
  std::memcpy(out, literal, N - 1);
  return out + N - 1;
}

// Field I with its name; nullptr when it is a double that is not finite.
template <std::size_t I>
char* writeField(char* out, const ProcessRow& row) {
  using F = std::tuple_element_t<I, Fields>;
  std::memcpy(out, kMemberPrefix<I>.data(), kMemberPrefix<I>.size());
  out += kMemberPrefix<I>.size();
  const auto& value = F::of(row);
  if constexpr (F::kind == FieldKind::int32) {
    return writeJsonSigned(out, value);
  } else if constexpr (F::kind == FieldKind::uint32 || F::kind == FieldKind::uint64) {
    return writeJsonUnsigned(out, value);
  } else if constexpr (F::kind == FieldKind::real) {
    return writeJsonDouble(out, value);
  } else if constexpr (F::kind == FieldKind::date) {
    return writeJsonDouble(out, value.timeIntervalSinceReferenceDate);
  } else if constexpr (F::kind == FieldKind::text) {
    return writeJsonString(out, value);
  } else {
    return value ? put(out, "true") : put(out, "false");
  }
}

// The members in declaration order; nullptr when a double is not finite.
char* writeRow(char* out, const ProcessRow& row) {
  const bool finite = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((out = writeField<I>(out, row)) && ...);
  }(std::make_index_sequence<kFieldCount>{});
  if (!finite) return nullptr;
  *out++ = '}';
  return out;
}

// A string used as a byte buffer: grows geometrically, written through raw pointers. Its room is
// reserved at once, but only the bytes about to be written are made part of it (and so filled
// first) as it goes: filling the whole guess up front, megabytes at 20,000 processes, would take a
// pass over memory of its own before the writing's.
class Buffer {
 public:
  explicit Buffer(std::size_t expected) { bytes_.reserve(expected); }
  char* reserve(std::size_t n) {
    if (bytes_.size() - used_ < n) {
      if (bytes_.capacity() - used_ < n) bytes_.reserve(std::max(bytes_.capacity() * 2, used_ + n));
      bytes_.resize(used_ + n);
    }
    return bytes_.data() + used_;
  }
  void commit(const char* end) { used_ = static_cast<std::size_t>(end - bytes_.data()); }
  std::string take() && {
    bytes_.resize(used_);
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  std::size_t used_ = 0;
};

}  // namespace

std::optional<std::string> JSONEncoder::encode(std::span<const ProcessRow> rows) const {
  // Realistic rows take about 330 bytes; a good first guess saves most regrowth.
  Buffer buffer(rows.size() * 384 + 2);
  char* out = buffer.reserve(1);
  *out++ = '[';
  buffer.commit(out);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out = buffer.reserve(maxRowBytes(rows[i]) + 2);
    if (i > 0) *out++ = ',';
    out = writeRow(out, rows[i]);
    if (!out) return std::nullopt;
    buffer.commit(out);
  }
  out = buffer.reserve(1);
  *out++ = ']';
  buffer.commit(out);
  return std::move(buffer).take();
}

std::optional<std::string> JSONEncoder::encode(const ProcessRow& row) const {
  Buffer buffer(maxRowBytes(row));
  char* out = writeRow(buffer.reserve(maxRowBytes(row)), row);
  if (!out) return std::nullopt;
  buffer.commit(out);
  return std::move(buffer).take();
}

}  // namespace pelio
