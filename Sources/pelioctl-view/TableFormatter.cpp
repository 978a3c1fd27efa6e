// Formats snapshot rows for a terminal.
#include "pelioctl-view/TableFormatter.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelio {
namespace {

constexpr std::array<std::string_view, 7> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// Scales a non-negative value to the unit that keeps it in [1.0, 1024.0) once rounded the way it is
// shown (whole bytes, else one decimal), so 1023.96 KiB shows as 1.0 MiB, not 1024.0 KiB.
std::string scaled(double value, std::string_view suffix) {
  std::size_t unit = 0;
  if (std::round(value) >= 1024.0) {
    while (unit + 1 < kUnits.size()) {
      value /= 1024.0;
      ++unit;
      if (std::round(value * 10.0) / 10.0 < 1024.0) break;
    }
  }
  if (unit == 0) return fmt::format("{:.0f} {}{}", value, kUnits[unit], suffix);
  return fmt::format("{:.1f} {}{}", value, kUnits[unit], suffix);
}

// One decoded code point and the bytes it took; length 0 for a byte that starts no valid one.
struct Decoded {
  utf8proc_int32_t codePoint = -1;
  std::size_t length = 0;
};

Decoded decodeOne(std::string_view text) {
  Decoded decoded;
  utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                             static_cast<utf8proc_ssize_t>(text.size()), &decoded.codePoint);
  if (length > 0 && decoded.codePoint >= 0) decoded.length = static_cast<std::size_t>(length);
  return decoded;
}

bool isControl(utf8proc_int32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0);
}

// Characters that draw nothing yet change how the text around them shows: a right-to-left
// override makes "gpj.exe" read as "exe.jpg", a zero-width space makes two names that look alike
// differ; line and paragraph separators break the row in some terminals.
bool isInvisibleFormatting(utf8proc_int32_t codePoint) {
  utf8proc_category_t category = utf8proc_category(codePoint);
  return category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

enum class Align : std::uint8_t { left = 0, right = 1 };

struct Column {
  std::string_view header;
  Align align = Align::right;
};

constexpr Align alignmentOf(CellFormat format) {
  return format == CellFormat::text || format == CellFormat::timestamp ? Align::left : Align::right;
}

using Fields = decltype(kProcessRowFields);

// The place from the left of each field's column: its rank's place among the columns' ranks.
constexpr std::array<std::size_t, std::tuple_size_v<Fields>> kPlaces = [] {
  std::array<std::size_t, std::tuple_size_v<Fields>> places{};
  std::size_t i = 0;
  forEachField(kProcessRowFields, [&](const auto& field) {
    std::size_t place = 0;
    forEachField(kProcessRowFields, [&](const auto& other) {
      if (other.column.format != CellFormat::none && other.column.rank < field.column.rank) ++place;
    });
    places[i++] = place;
  });
  return places;
}();

// The columns in their places from the left, from the fields that have one.
constexpr std::array<Column, kProcessTableColumns> kColumns = [] {
  std::array<Column, kProcessTableColumns> columns{};
  std::size_t i = 0;
  forEachField(kProcessRowFields, [&](const auto& field) {
    if (field.column.format != CellFormat::none) {
      columns[kPlaces[i]] = {field.column.header, alignmentOf(field.column.format)};
    }
    ++i;
  });
  return columns;
}();
static_assert(std::all_of(kColumns.begin(), kColumns.end(), [](const Column& column) { return !column.header.empty(); }),
              "two columns of kProcessRowFields share a rank, or a column has no header");

// The place of the power column (the watts).
constexpr std::size_t kPowerPlace = [] {
  std::size_t place = kColumns.size();
  for (std::size_t c = 0; c < kColumns.size(); ++c) {
    if (kColumns[c].header == "W") place = c;
  }
  return place;
}();
static_assert(kPowerPlace < kColumns.size(), "the table has a power column");

std::string decimal(double value, int places) {
  if (!std::isfinite(value)) return "-";
  // -0 is zero; a minus sign in front of it would only confuse.
  if (value == 0) value = 0;
  return fmt::format("{:.{}f}", value, places);
}

// The cell of a value in a column of the given format; a format that does not suit the field's type
// does not compile.
template <CellFormat Format, typename T>
std::string cell(const T& value) {
  if constexpr (Format == CellFormat::text && std::is_same_v<T, std::string>) {
    return escapeForTerminal(value);
  } else if constexpr (Format == CellFormat::timestamp && std::is_same_v<T, Date>) {
    return formatStarted(value);
  } else if constexpr (Format == CellFormat::integer && std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return std::to_string(value);
  } else if constexpr (Format == CellFormat::bytes && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    return formatBytes(value);
  } else if constexpr (Format == CellFormat::byteRate && std::is_same_v<T, double>) {
    return formatByteRate(value);
  } else if constexpr (Format == CellFormat::decimal1 && std::is_same_v<T, double>) {
    return decimal(value, 1);
  } else if constexpr (Format == CellFormat::decimal2 && std::is_same_v<T, double>) {
    return decimal(value, 2);
  } else {
    static_assert(!sizeof(T), "this cell format does not suit the field's type");
  }
}

std::array<std::string, kColumns.size()> cells(const ProcessRow& row) {
  std::array<std::string, kColumns.size()> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr TableColumn column = std::get<I>(kProcessRowFields).column;
          if constexpr (column.format != CellFormat::none) {
            // A figure the helper withheld is said to be, never shown as its zero.
            out[kPlaces[I]] = isWithheld(row, std::get<I>(kProcessRowFields).visibility)
                                  ? std::string("-")
                                  : cell<column.format>(std::tuple_element_t<I, Fields>::of(row));
          }
        }(),
        ...);
  }(std::make_index_sequence<std::tuple_size_v<Fields>>{});
  return out;
}

}  // namespace

std::string formatBytes(std::uint64_t bytes) { return scaled(static_cast<double>(bytes), ""); }

std::string formatByteRate(double bytesPerSecond) {
  if (!std::isfinite(bytesPerSecond)) return "-";
  if (bytesPerSecond == 0) bytesPerSecond = 0;  // -0 too
  if (bytesPerSecond < 0) {
    std::string magnitude = scaled(-bytesPerSecond, "/s");
    // A tiny negative rate rounds to zero; "-0 B/s" would only confuse.
    return magnitude == "0 B/s" ? magnitude : "-" + magnitude;
  }
  return scaled(bytesPerSecond, "/s");
}

std::string formatStarted(Date started) {
  using namespace std::chrono;
  double since1970 = started.timeIntervalSinceReferenceDate + Date::kReferenceFrom1970;
  // Years 1 to 9999 keep the fixed-width form and the arithmetic far from overflow.
  constexpr double kYear1 = -62135596800.0;
  constexpr double kYear10000 = 253402300800.0;
  if (started == Date::distantPast() || !std::isfinite(since1970) || since1970 < kYear1 || since1970 >= kYear10000) {
    return "-";
  }
  auto seconds = sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::floor(since1970))));
  auto day = floor<days>(seconds);
  year_month_day date(day);
  hh_mm_ss time(seconds - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string escapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Printable ASCII, nearly all of any name or command line, stands for itself.
    std::size_t plain = 0;
    while (plain < text.size() && static_cast<unsigned char>(text[plain]) >= 0x20 &&
           static_cast<unsigned char>(text[plain]) < 0x7f) {
      ++plain;
    }
    if (plain > 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    Decoded decoded = decodeOne(text);
    if (decoded.length == 0 || isControl(decoded.codePoint) || isInvisibleFormatting(decoded.codePoint)) {
      // Invalid bytes one at a time; a control or format character's bytes all (C1 controls take
      // two, most format characters three).
      std::size_t count = decoded.length == 0 ? 1 : decoded.length;
      for (std::size_t i = 0; i < count; ++i) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      }
      text.remove_prefix(count);
      continue;
    }
    out.append(text.substr(0, decoded.length));
    text.remove_prefix(decoded.length);
  }
  return out;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    // Printable ASCII, nearly all of any row, takes one column each.
    const auto first = static_cast<unsigned char>(text.front());
    if (first >= 0x20 && first < 0x7f) {
      ++width;
      text.remove_prefix(1);
      continue;
    }
    Decoded decoded = decodeOne(text);
    if (decoded.length == 0) {
      ++width;
      text.remove_prefix(1);
      continue;
    }
    int columns = utf8proc_charwidth(decoded.codePoint);
    width += columns > 0 ? static_cast<std::size_t>(columns) : 0;
    text.remove_prefix(decoded.length);
  }
  return width;
}

std::string formatProcessTable(std::span<const ProcessRow> rows, PowerColumn power) {
  ProcessTableWidths widths{};
  return formatProcessTable(rows, widths, power);
}

PowerColumn powerColumnFor(std::span<const ProcessRow> rows, bool platformReportsPower) {
  if (platformReportsPower) return PowerColumn::shown;
  for (const ProcessRow& row : rows) {
    if (row.watts != 0) return PowerColumn::shown;
  }
  return PowerColumn::leftOut;
}

std::string formatProcessTable(std::span<const ProcessRow> rows, ProcessTableWidths& widths, PowerColumn power) {
  static_assert(std::tuple_size_v<ProcessTableWidths> == kColumns.size(), "one width per column");
  std::vector<std::array<std::string, kColumns.size()>> table;
  table.reserve(rows.size() + 1);
  std::array<std::string, kColumns.size()> header;
  for (std::size_t c = 0; c < kColumns.size(); ++c) header[c] = std::string(kColumns[c].header);
  table.push_back(header);
  for (const ProcessRow& row : rows) table.push_back(cells(row));

  for (const auto& line : table) {
    for (std::size_t c = 0; c < kColumns.size(); ++c) widths[c] = std::max(widths[c], displayWidth(line[c]));
  }

  std::string out;
  for (const auto& line : table) {
    std::string text;
    bool first = true;
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      if (power == PowerColumn::leftOut && c == kPowerPlace) continue;
      if (!first) text += "  ";
      first = false;
      std::size_t pad = widths[c] - displayWidth(line[c]);
      bool last = c + 1 == kColumns.size();
      if (kColumns[c].align == Align::right) text.append(pad, ' ');
      text += line[c];
      // The last column gets no trailing spaces.
      if (kColumns[c].align == Align::left && !last) text.append(pad, ' ');
    }
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace pelio
