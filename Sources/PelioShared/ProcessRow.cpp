// One process in one snapshot: bundle path, keys, equality and hash.
#include "PelioShared/ProcessRow.h"

#include <bit>
#include <functional>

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
  // Declaration order; cheap fields decide most comparisons before any text is normalized.
  return a.pid == b.pid && a.ppid == b.ppid && canonicallyEqual(a.name, b.name) &&
         canonicallyEqual(a.user, b.user) && a.uid == b.uid && canonicallyEqual(a.path, b.path) && a.cpu == b.cpu &&
         a.memory == b.memory && a.threads == b.threads && a.diskReadPerSec == b.diskReadPerSec &&
         a.diskWritePerSec == b.diskWritePerSec && a.watts == b.watts && a.wakeupsPerSec == b.wakeupsPerSec &&
         a.isStopped == b.isStopped && a.started == b.started && a.cpuTimeSeconds == b.cpuTimeSeconds &&
         canonicallyEqual(a.status, b.status) && a.noAccess == b.noAccess && a.isApp == b.isApp;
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
  pelio::Hasher hasher;
  hasher.feed(std::uint64_t{static_cast<std::uint32_t>(row.pid)});
  hasher.feed(std::uint64_t{static_cast<std::uint32_t>(row.ppid)});
  hasher.feedText(row.name);
  hasher.feedText(row.user);
  hasher.feed(std::uint64_t{row.uid});
  hasher.feedText(row.path);
  hasher.feed(row.cpu);
  hasher.feed(row.memory);
  hasher.feed(std::uint64_t{static_cast<std::uint32_t>(row.threads)});
  hasher.feed(row.diskReadPerSec);
  hasher.feed(row.diskWritePerSec);
  hasher.feed(row.watts);
  hasher.feed(row.wakeupsPerSec);
  hasher.feed(row.isStopped);
  hasher.feed(std::uint64_t{std::hash<pelio::Date>{}(row.started)});
  hasher.feed(row.cpuTimeSeconds);
  hasher.feedText(row.status);
  hasher.feed(row.noAccess);
  hasher.feed(row.isApp);
  return hasher.value();
}
