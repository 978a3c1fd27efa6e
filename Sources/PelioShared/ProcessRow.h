// One process in one snapshot, and the snapshot's JSON form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "PelioShared/FieldTable.h"
#include "PelioShared/Result.h"

namespace pelio {

// A point in time: seconds from 2001-01-01T00:00:00Z, negative before it.
struct Date {
  static constexpr double kDistantPastSeconds = -63114076800.0;
  // Seconds from 1970-01-01T00:00:00Z to the reference date.
  static constexpr double kReferenceFrom1970 = 978307200.0;

  double timeIntervalSinceReferenceDate = 0;

  static constexpr Date distantPast() { return Date{kDistantPastSeconds}; }
  static constexpr Date fromTimeIntervalSince1970(double seconds) { return Date{seconds - kReferenceFrom1970}; }
  constexpr double timeIntervalSince(Date earlier) const {
    return timeIntervalSinceReferenceDate - earlier.timeIntervalSinceReferenceDate;
  }
  friend constexpr bool operator==(Date a, Date b) {
    return a.timeIntervalSinceReferenceDate == b.timeIntervalSinceReferenceDate;
  }
};

// Stored fields in declaration order, each listed once more in kProcessRowFields below. The last
// five have defaults, so a row can be built from its first fourteen fields alone.
struct ProcessRow {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::string name;
  std::string user;
  std::uint32_t uid = 0;
  std::string path;
  double cpu = 0;
  std::uint64_t memory = 0;
  std::int32_t threads = 0;
  double diskReadPerSec = 0;
  double diskWritePerSec = 0;
  double watts = 0;
  double wakeupsPerSec = 0;
  bool isStopped = false;
  Date started = Date::distantPast();
  double cpuTimeSeconds = 0;
  std::string status = "Sleeping";
  bool noAccess = false;
  bool isApp = false;

  std::int32_t id() const { return pid; }
  // The outermost application bundle holding the executable: path up to the first ".app/", plus
  // ".app"; none when the path holds no ".app/".
  std::optional<std::string> appBundlePath() const;

  // Every field; texts under canonical equivalence, doubles by IEEE value (0 == -0, NaN != NaN).
  friend bool operator==(const ProcessRow& a, const ProcessRow& b);
};

// Every field of a row, one line each in declaration order: the name of its JSON member, the member
// (whose type gives how it is written and read), who may see it of a process the viewer may not
// trace (docs/authorization.md gives the kernel file each follows), and its column in the text
// table, if it has one (header, cell format, rank from the left).
// The JSON encoder and decoder, ==, the hash and the table all follow this list.
inline constexpr std::tuple kProcessRowFields{
    Field<&ProcessRow::pid>{"pid", Visibility::listed, {"PID", CellFormat::integer, 0}},
    Field<&ProcessRow::ppid>{"ppid", Visibility::readable, {"PPID", CellFormat::integer, 10}},
    Field<&ProcessRow::name>{"name", Visibility::traceableElseProcessName, {"NAME", CellFormat::text, 120}},
    Field<&ProcessRow::user>{"user", Visibility::listed, {"USER", CellFormat::text, 20}},
    Field<&ProcessRow::uid>{"uid", Visibility::listed},
    Field<&ProcessRow::path>{"path", Visibility::traceable},
    Field<&ProcessRow::cpu>{"cpu", Visibility::readable, {"%CPU", CellFormat::decimal1, 30}},
    Field<&ProcessRow::memory>{"memory", Visibility::readable, {"MEM", CellFormat::bytes, 40}},
    Field<&ProcessRow::threads>{"threads", Visibility::readable, {"THR", CellFormat::integer, 50}},
    Field<&ProcessRow::diskReadPerSec>{"diskReadPerSec", Visibility::traceable, {"READ/s", CellFormat::byteRate, 60}},
    Field<&ProcessRow::diskWritePerSec>{"diskWritePerSec", Visibility::traceable, {"WRITE/s", CellFormat::byteRate, 70}},
    Field<&ProcessRow::watts>{"watts", Visibility::readable, {"W", CellFormat::decimal2, 80}},
    Field<&ProcessRow::wakeupsPerSec>{"wakeupsPerSec", Visibility::readable, {"WAKE/s", CellFormat::decimal1, 90}},
    Field<&ProcessRow::isStopped>{"isStopped", Visibility::readable},
    Field<&ProcessRow::started>{"started", Visibility::readable, {"STARTED", CellFormat::timestamp, 110}},
    Field<&ProcessRow::cpuTimeSeconds>{"cpuTimeSeconds", Visibility::readable},
    Field<&ProcessRow::status>{"status", Visibility::readable, {"STATUS", CellFormat::text, 100}},
    Field<&ProcessRow::noAccess>{"noAccess", Visibility::listed},
    Field<&ProcessRow::isApp>{"isApp", Visibility::traceable},
};
static_assert(std::tuple_size_v<decltype(kProcessRowFields)> == aggregateMemberCount<ProcessRow>(),
              "every member of ProcessRow needs its line in kProcessRowFields");
static_assert(membersDistinct(kProcessRowFields), "a member of ProcessRow is listed twice in kProcessRowFields");
static_assert(namesDistinct(kProcessRowFields), "two fields of kProcessRowFields share a name");
static_assert(visibilitiesDeclared(kProcessRowFields), "a field of kProcessRowFields does not say who may see it");

// Who may see the field of that member, as kProcessRowFields declares it.
template <auto Member>
constexpr Visibility visibilityOf() {
  Visibility found = Visibility::undeclared;
  forEachField(kProcessRowFields, [&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(F::member)>, decltype(Member)>) {
      if (F::member == Member) found = field.visibility;
    }
  });
  return found;
}

static_assert(visibilityOf<&ProcessRow::path>() == Visibility::traceable);
static_assert(visibilityOf<&ProcessRow::cpu>() == Visibility::readable);

// Whether a field of that visibility holds its withheld form in row rather than a figure. A row the
// helper reduced for its reader has noAccess set: its traceable fields are withheld (a name stands
// as the process's own name), and when its status is empty as well, the process was listed only,
// so every field but the listed ones is withheld.
constexpr bool isWithheld(const ProcessRow& row, Visibility visibility) {
  if (!row.noAccess) return false;
  switch (visibility) {
    case Visibility::undeclared:
    case Visibility::listed:
      return false;
    case Visibility::readable:
    case Visibility::traceableElseProcessName:
      return row.status.empty();
    case Visibility::traceable:
      return true;
  }
  return true;
}

// The member names of a row's JSON object, in declaration order.
struct CodingKeys {
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(kProcessRowFields)>;
  static constexpr std::array<std::string_view, kCount> kNames = std::apply(
      [](const auto&... field) { return std::array<std::string_view, kCount>{field.name...}; }, kProcessRowFields);
  // The key position of an exact name (case-sensitive), or none.
  static std::optional<std::size_t> fromString(std::string_view text);
  // No key has an integer form.
  static constexpr std::optional<std::size_t> fromInt(long long) { return std::nullopt; }
};

// Writes snapshots as JSON; stands in for the platform's default JSON encoder.
class JSONEncoder {
 public:
  // The whole array as one compact UTF-8 document, members in declaration order, or no buffer at all
  // when any double field or `started` of any row is NaN or infinite. Texts that are not valid
  // UTF-8 are written with U+FFFD in place of each ill-formed sequence.
  std::optional<std::string> encode(std::span<const ProcessRow> rows) const;
  // One row as one object, on the same terms.
  std::optional<std::string> encode(const ProcessRow& row) const;
};

// Reads snapshots strictly, in one pass that checks the whole text: every one of the 19 members is
// required, not null, of its kind and width (an integer may be written 812.0 or 8.12e2); other
// members are ignored but must be valid JSON; a member given twice is refused. The error names the
// first bad member in declaration order, whatever the order in the text, and the row's 0-based index
// in a document: `row 3: "isApp": missing`, `"pid": null`, `"uid": out of range`,
// `"name": expected a string`, `"threads": expected an integer`, `"pid": duplicate member`.
// Text that is not JSON or not UTF-8 gives an "invalid JSON: ..." error.
class JSONDecoder {
 public:
  // The top level must be an array of row objects.
  Result<std::vector<ProcessRow>> decodeSnapshot(std::string_view json) const;
  // The top level must be one row object.
  Result<ProcessRow> decodeRow(std::string_view json) const;
};

}  // namespace pelio

template <>
struct std::hash<pelio::Date> {
  // By the count of seconds; both zeros hash alike.
  std::size_t operator()(pelio::Date date) const noexcept;
};

template <>
struct std::hash<pelio::ProcessRow> {
  // Agrees with ==: canonically equivalent texts and both zeros hash alike.
  std::size_t operator()(const pelio::ProcessRow& row) const noexcept;
};
