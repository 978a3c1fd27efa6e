// One process in one snapshot: bundle path, keys, equality and hash.
#include "PelioShared/ProcessRow.h"

#include <bit>
#include <functional>
#include <type_traits>

#include "PelioShared/UnicodeText.h"

namespace pelio {
namespace {

// Feeds fields one by one into a 64-bit state; good enough for in-memory sets and maps.
class Hasher {
 public:
  void feed(std::uint64_t value) {
    state_ = (state_ ^ value) * 0x9E3779B97F4A7C15ull;
    state_ ^= state_ >> 32;
  }
  // Both zeros feed the pattern of +0, so values that compare equal hash alike.
  void feed(double value) { feed(value == 0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(value)); }
  void feed(bool value) { feed(std::uint64_t{value ? 1u : 0u}); }
  void feedText(const std::string& text) {
    // ASCII and text that is not UTF-8 are their own canonical form; skip the copy for them.
    if (isAscii(text) || !isValidUtf8(text)) {
      feed(std::uint64_t{std::hash<std::string_view>{}(text)});
    } else {
      feed(std::uint64_t{std::hash<std::string>{}(canonicalForm(text))});
    }
  }
  std::size_t value() const { return static_cast<std::size_t>(state_ ^ (state_ >> 29)); }

 private:
  std::uint64_t state_ = 0x243F6A8885A308D3ull;
};

}  // namespace

std::optional<std::string> ProcessRow::appBundlePath() const {
  const std::size_t at = path.find(".app/");
  if (at == std::string::npos) return std::nullopt;
  return path.substr(0, at) + ".app";
}

bool operator==(const ProcessRow& a, const ProcessRow& b) {
  // Declaration order; the first field that differs decides.
  return everyField(kProcessRowFields, [&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (F::kind == FieldKind::text) {
      return canonicallyEqual(F::of(a), F::of(b));
    } else {
      return F::of(a) == F::of(b);
    }
  });
}

std::optional<std::size_t> CodingKeys::fromString(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kNames[i] == text) return i;
  }
  return std::nullopt;
}

}  // namespace pelio

std::size_t std::hash<pelio::Date>::operator()(pelio::Date date) const noexcept {
  const double seconds = date.timeIntervalSinceReferenceDate;
  return std::hash<std::uint64_t>{}(seconds == 0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(seconds));
}

std::size_t std::hash<pelio::ProcessRow>::operator()(const pelio::ProcessRow& row) const noexcept {
  using pelio::FieldKind;
  pelio::Hasher hasher;
  pelio::forEachField(pelio::kProcessRowFields, [&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    const auto& value = F::of(row);
    if constexpr (F::kind == FieldKind::text) {
      hasher.feedText(value);
    } else if constexpr (F::kind == FieldKind::int32) {
      hasher.feed(std::uint64_t{static_cast<std::uint32_t>(value)});
    } else if constexpr (F::kind == FieldKind::uint32 || F::kind == FieldKind::uint64) {
      hasher.feed(std::uint64_t{value});
    } else if constexpr (F::kind == FieldKind::date) {
      hasher.feed(std::uint64_t{std::hash<pelio::Date>{}(value)});
    } else {
      hasher.feed(value);  // double or bool
    }
  });
  return hasher.value();
}
