// Fuzzes the snapshot and row reader, and the writer's round trip through it.
//
// Byte 0, bit 0 clear: the rest is JSON text for the reader. Whatever it accepts must survive
// writing and reading again unchanged, and a row it accepts alone must also read as a one-row
// document. Bit 0 set: the rest builds rows field by field (any double bit pattern, any bytes in
// texts); the writer must refuse exactly the rows holding a NaN or infinite double, and what it
// writes must read back as the same rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/UnicodeText.h"

namespace {

using pelio::ProcessRow;
using pelio::fuzz::check;

void checkSameRows(const std::vector<ProcessRow>& a, const std::vector<ProcessRow>& b, std::string_view what) {
  check(a.size() == b.size(), what);
  for (std::size_t i = 0; i < a.size(); ++i) {
    check(a[i] == b[i], what);
    check(std::hash<ProcessRow>{}(a[i]) == std::hash<ProcessRow>{}(b[i]), "equal rows hash alike");
  }
}

void readText(std::string_view json) {
  const pelio::JSONDecoder decoder;
  const pelio::JSONEncoder encoder;

  if (auto rows = decoder.decodeSnapshot(json)) {
    auto written = encoder.encode(*rows);
    check(written.has_value(), "rows read from JSON hold only finite numbers, so they can be written");
    auto again = decoder.decodeSnapshot(*written);
    check(again.ok(), "the writer's output reads back");
    checkSameRows(*rows, *again, "writing and reading again keeps the rows");
    auto rewritten = encoder.encode(*again);
    check(rewritten.has_value() && *rewritten == *written, "writing is stable after one round trip");
  } else {
    check(!rows.error().message.empty(), "a refusal says why");
  }

  if (auto row = decoder.decodeRow(json)) {
    auto one = encoder.encode(*row);
    check(one.has_value(), "a row read from JSON can be written");
    auto back = decoder.decodeRow(*one);
    check(back.ok() && *back == *row, "a written row reads back the same");
    auto wrapped = decoder.decodeSnapshot("[" + std::string(json) + "]");
    check(wrapped.ok() && wrapped->size() == 1 && (*wrapped)[0] == *row,
          "a row accepted alone is accepted as the only row of a document");
  }
}

double anyDouble(FuzzedDataProvider& input) {
  // Every bit pattern: NaNs, infinities, subnormals and both zeros included.
  return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
}

ProcessRow makeRow(FuzzedDataProvider& input) {
  ProcessRow row;
  row.pid = input.ConsumeIntegral<std::int32_t>();
  row.ppid = input.ConsumeIntegral<std::int32_t>();
  row.name = input.ConsumeRandomLengthString(24);
  row.user = input.ConsumeRandomLengthString(12);
  row.uid = input.ConsumeIntegral<std::uint32_t>();
  row.path = input.ConsumeRandomLengthString(48);
  row.cpu = anyDouble(input);
  row.memory = input.ConsumeIntegral<std::uint64_t>();
  row.threads = input.ConsumeIntegral<std::int32_t>();
  row.diskReadPerSec = anyDouble(input);
  row.diskWritePerSec = anyDouble(input);
  row.watts = anyDouble(input);
  row.wakeupsPerSec = anyDouble(input);
  row.isStopped = input.ConsumeBool();
  row.started = pelio::Date{anyDouble(input)};
  row.cpuTimeSeconds = anyDouble(input);
  row.status = input.ConsumeRandomLengthString(12);
  row.noAccess = input.ConsumeBool();
  row.isApp = input.ConsumeBool();
  return row;
}

bool allFinite(const ProcessRow& row) {
  for (double value : {row.cpu, row.diskReadPerSec, row.diskWritePerSec, row.watts, row.wakeupsPerSec,
                       row.started.timeIntervalSinceReferenceDate, row.cpuTimeSeconds}) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

bool allUtf8(const ProcessRow& row) {
  return pelio::isValidUtf8(row.name) && pelio::isValidUtf8(row.user) && pelio::isValidUtf8(row.path) &&
         pelio::isValidUtf8(row.status);
}

// Everything but the four texts, which the writer repairs when they are not UTF-8.
bool sameNumbers(const ProcessRow& a, const ProcessRow& b) {
  ProcessRow x = a;
  ProcessRow y = b;
  x.name = y.name = x.user = y.user = x.path = y.path = x.status = y.status = "";
  return x == y;
}

void writeRows(FuzzedDataProvider& input) {
  const pelio::JSONDecoder decoder;
  const pelio::JSONEncoder encoder;
  std::vector<ProcessRow> rows(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (ProcessRow& row : rows) row = makeRow(input);

  bool finite = true;
  for (const ProcessRow& row : rows) finite = finite && allFinite(row);
  auto written = encoder.encode(rows);
  check(written.has_value() == finite, "the writer refuses exactly the rows with a NaN or infinite double");
  if (!written) return;
  check(pelio::isValidUtf8(*written), "the document is UTF-8 whatever bytes the texts held");
  auto back = decoder.decodeSnapshot(*written);
  check(back.ok(), "what the writer writes reads back");
  check(back->size() == rows.size(), "as many rows as written");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (allUtf8(rows[i])) {
      check((*back)[i] == rows[i], "a row reads back as written: doubles exactly, texts unchanged");
    } else {
      check(sameNumbers((*back)[i], rows[i]), "repaired texts leave the other fields as written");
    }
  }
  if (!rows.empty()) {
    auto one = encoder.encode(rows[0]);
    check(one.has_value(), "a row of a written document can be written alone");
    auto row = decoder.decodeRow(*one);
    check(row.ok() && sameNumbers(*row, rows[0]), "a row written alone reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    readText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    FuzzedDataProvider input(data + 1, size - 1);
    writeRows(input);
  }
  return 0;
}
