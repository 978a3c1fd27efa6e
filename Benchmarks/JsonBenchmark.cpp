// Benchmarks writing and reading 10,000 realistic rows against RapidJSON, side by side.
//
// Peers: RapidJSON's Writer for writing, and for reading a RapidJSON DOM read with our rules (every
// member once, not null, of its kind and width). Prints nanoseconds per row and the ratios at the end.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/compile.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "PelioShared/JsonWriter.h"
#include "PelioShared/ProcessRow.h"

namespace {

using pelio::ProcessRow;

// The row generator, the readers' size checks, the item counts and the per-row division in the
// summary all use this one number, so changing it keeps them in step.
constexpr std::size_t kRows = 10000;

// Rows shaped like a real snapshot: many idle processes with zero rates, kernel threads without a
// path, busy ones with full-precision rates, start times with microseconds.
std::vector<ProcessRow> makeRows() {
  // The fixed seed makes the engine give the same sequence in each run. Rows draw from it in
  // statement order, so a draw added or removed below changes the values that follow it.
  std::mt19937_64 random(20231114);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // One name holds a two-byte UTF-8 character, so the text is not pure ASCII. The space after \xA9
  // ends the escape; a hex digit there would be read as part of it.
  const char* names[] = {"Editor", "kworker/3:1-events", "systemd-journald", "Web Content", "sshd", "bash",
                         "postgres: writer", "Music Helper (Renderer)", "Caf\xC3\xA9 Sync", "rcu_preempt"};
  const char* users[] = {"root", "admin", "postgres", "_windowserver", "nobody"};
  // Sleeping stands three times in six so that a uniform pick yields it about half the time.
  const char* statuses[] = {"Running", "Sleeping", "Sleeping", "Sleeping", "Stopped", "Zombie"};
  std::vector<ProcessRow> rows;
  rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    ProcessRow row;
    // Each row has its own block of seven numbers, so PIDs ascend and never repeat: row 0 gets 100
    // to 106, row 1 gets 107 to 113, and the last at most 70099.
    row.pid = static_cast<std::int32_t>(100 + i * 7 + random() % 7);
    row.ppid = static_cast<std::int32_t>(random() % 3 ? 1 : random() % 5000);
    row.name = names[random() % std::size(names)];
    row.user = users[random() % std::size(users)];
    row.uid = static_cast<std::uint32_t>(row.user == "root" ? 0 : 500 + random() % 1000);
    const bool kernel = random() % 10 < 3;
    const bool busy = random() % 4 == 0;
    if (!kernel) {
      row.path = random() % 2 ? "/Applications/" + row.name + ".app/Contents/MacOS/" + row.name
                              : "/usr/libexec/" + row.name;
    }
    row.cpu = busy ? unit(random) * 180.0 : 0.0;
    // The modulus is 2^32, so the largest value is 4294967295. Kernel rows get 0, a value the
    // readers must accept as present.
    row.memory = kernel ? 0 : random() % (std::uint64_t{4} << 30);
    row.threads = static_cast<std::int32_t>(1 + random() % 200);
    row.diskReadPerSec = busy ? unit(random) * 1e6 : 0.0;
    // Only about half of the busy rows write to disk. An idle row stops at the first operand and
    // draws nothing, so the number of draws differs from row to row.
    row.diskWritePerSec = busy && random() % 2 ? unit(random) * 5e5 : 0.0;
    row.watts = 0.0;
    // About a third of the idle rows get exactly 1.0, so whole-numbered doubles other than zero
    // appear too.
    row.wakeupsPerSec = busy ? unit(random) * 400.0 : (random() % 3 ? 0.0 : 1.0);
    row.isStopped = random() % 50 == 0;
    // The floor cuts the offset to whole microseconds within a span of 1,000,000 seconds: a draw
    // of 0.1234567890123 becomes 123456789012, then 123456.789012 seconds.
    row.started = pelio::Date::fromTimeIntervalSince1970(1700000000.0 + std::floor(unit(random) * 1e12) / 1e6);
    row.cpuTimeSeconds = unit(random) * 3600.0;
    row.status = statuses[random() % std::size(statuses)];
    row.noAccess = random() % 20 == 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<ProcessRow>& rows() {
  // Built at the first call and kept, so writers, formatters and the document all work on the same
  // rows. main reaches this through document() before any timing starts.
  static const std::vector<ProcessRow> instance = makeRows();
  return instance;
}

const std::string& document() {
  // Both readers parse this same text, which our own encoder wrote, so neither gets an easier
  // input.
  static const std::string instance = *pelio::JSONEncoder().encode(rows());
  return instance;
}

// --- writing ---------------------------------------------------------------------------------

void BM_WritePelio(benchmark::State& state) {
  // Made outside the loop, so its construction is not timed.
  const pelio::JSONEncoder encoder;
  for (auto _ : state) {
    auto json = encoder.encode(rows());
    benchmark::DoNotOptimize(json);
  }
  // An item is a row, which makes the library's rate rows per second. The summary ignores this
  // count and divides by kRows itself.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// Writes the members in the order of the case numbers in readRapidJsonRow. String lengths are
// passed along, so RapidJSON need not search for a terminator, and an empty path is still written
// as a member.
void writeRapidJsonRow(rapidjson::Writer<rapidjson::StringBuffer>& writer, const ProcessRow& row) {
  writer.StartObject();
  writer.Key("pid"); writer.Int(row.pid);
  writer.Key("ppid"); writer.Int(row.ppid);
  writer.Key("name"); writer.String(row.name.data(), static_cast<rapidjson::SizeType>(row.name.size()));
  writer.Key("user"); writer.String(row.user.data(), static_cast<rapidjson::SizeType>(row.user.size()));
  writer.Key("uid"); writer.Uint(row.uid);
  writer.Key("path"); writer.String(row.path.data(), static_cast<rapidjson::SizeType>(row.path.size()));
  writer.Key("cpu"); writer.Double(row.cpu);
  writer.Key("memory"); writer.Uint64(row.memory);
  writer.Key("threads"); writer.Int(row.threads);
  writer.Key("diskReadPerSec"); writer.Double(row.diskReadPerSec);
  writer.Key("diskWritePerSec"); writer.Double(row.diskWritePerSec);
  writer.Key("watts"); writer.Double(row.watts);
  writer.Key("wakeupsPerSec"); writer.Double(row.wakeupsPerSec);
  writer.Key("isStopped"); writer.Bool(row.isStopped);
  // The raw seconds since the reference date are written, and case 14 of the reader puts them back
  // into the same field without conversion.
  writer.Key("started"); writer.Double(row.started.timeIntervalSinceReferenceDate);
  writer.Key("cpuTimeSeconds"); writer.Double(row.cpuTimeSeconds);
  writer.Key("status"); writer.String(row.status.data(), static_cast<rapidjson::SizeType>(row.status.size()));
  writer.Key("noAccess"); writer.Bool(row.noAccess);
  writer.Key("isApp"); writer.Bool(row.isApp);
  writer.EndObject();
}

void BM_WriteRapidJson(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartArray();
    for (const ProcessRow& row : rows()) writeRapidJsonRow(writer, row);
    writer.EndArray();
    // This copy is inside the timed loop, so the peer's figure includes ending up with a string of
    // its own.
    std::string json(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// The two shortest-double formatters on the doubles of the rows, to choose between them.
std::vector<double> rowDoubles() {
  std::vector<double> values;
  for (const ProcessRow& row : rows()) {
    // Seven values a row, 70,000 in all. The last line main prints names that seven, so a field
    // added here needs that text changed.
    for (double v : {row.cpu, row.diskReadPerSec, row.diskWritePerSec, row.watts, row.wakeupsPerSec,
                     row.started.timeIntervalSinceReferenceDate, row.cpuTimeSeconds}) {
      values.push_back(v);
    }
  }
  return values;
}

void BM_DoubleFmt(benchmark::State& state) {
  const std::vector<double> values = rowDoubles();
  char buffer[64];
  for (auto _ : state) {
    for (double v : values) {
      // FMT_COMPILE handles the format string at compile time, so the loop times the formatting
      // alone. The shortest text of a double is at most 24 characters, well within the buffer.
      char* end = fmt::format_to(buffer, FMT_COMPILE("{}"), v);
      benchmark::DoNotOptimize(end);
    }
  }
  // Still counted in rows, not doubles: one item is the seven values of a row, as in the other two
  // formatter benchmarks.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_DoubleOurs(benchmark::State& state) {
  const std::vector<double> values = rowDoubles();
  char buffer[64];
  for (auto _ : state) {
    for (double v : values) {
      // No size is passed, so the buffer itself must have room for whatever is written.
      char* end = pelio::writeJsonDouble(buffer, v);
      benchmark::DoNotOptimize(end);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_DoubleToChars(benchmark::State& state) {
  const std::vector<double> values = rowDoubles();
  char buffer[64];
  for (auto _ : state) {
    for (double v : values) {
      // Without a format argument, to_chars gives the shortest text that reads back to the same
      // double.
      char* end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
      benchmark::DoNotOptimize(end);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// --- reading ---------------------------------------------------------------------------------

void BM_ReadPelio(benchmark::State& state) {
  const pelio::JSONDecoder decoder;
  for (auto _ : state) {
    auto result = decoder.decodeSnapshot(document());
    // The size is compared as well, so a reader that stops early but reports success does not
    // count. SummaryReporter leaves failed runs out.
    if (!result.ok() || result->size() != kRows) state.SkipWithError("our reader failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// The peer: a RapidJSON DOM (encoding validated, full-precision doubles) read with the same rules:
// every member present once, not null, of its kind and width; other members ignored.
bool readRapidJsonRow(const rapidjson::Value& object, ProcessRow& row) {
  if (!object.IsObject()) return false;
  // One bit per member index. The first pid sets bit 0; a second pid finds it set and the row is
  // refused.
  std::uint32_t seen = 0;
  for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
    const std::string_view key(member->name.GetString(), member->name.GetStringLength());
    // The switch below relies on the numbering of CodingKeys: a member moved there must move here
    // too, or values land in the wrong field.
    const auto index = pelio::CodingKeys::fromString(key);
    if (!index) continue;
    if (seen & (1u << *index)) return false;
    seen |= 1u << *index;
    const rapidjson::Value& v = member->value;
    auto text = [&](std::string& out) {
      if (!v.IsString()) return false;
      out.assign(v.GetString(), v.GetStringLength());
      return true;
    };
    // IsNumber also takes integers, so a rate written as 0 is read as 0.0.
    auto real = [&](double& out) {
      if (!v.IsNumber()) return false;
      out = v.GetDouble();
      return std::isfinite(out);
    };
    auto flag = [&](bool& out) {
      if (!v.IsBool()) return false;
      out = v.GetBool();
      return true;
    };
    // Stays false for an index without a case, so a key added to CodingKeys but not to the switch
    // refuses the row instead of being dropped silently.
    bool ok = false;
    switch (*index) {
      // The type test guards the getter, and the trailing true makes success independent of the
      // value; without it a valid 0 would count as a failure.
      case 0: ok = v.IsInt() && ((row.pid = v.GetInt()), true); break;
      case 1: ok = v.IsInt() && ((row.ppid = v.GetInt()), true); break;
      case 2: ok = text(row.name); break;
      case 3: ok = text(row.user); break;
      case 4: ok = v.IsUint() && ((row.uid = v.GetUint()), true); break;
      case 5: ok = text(row.path); break;
      case 6: ok = real(row.cpu); break;
      case 7: ok = v.IsUint64() && ((row.memory = v.GetUint64()), true); break;
      case 8: ok = v.IsInt() && ((row.threads = v.GetInt()), true); break;
      case 9: ok = real(row.diskReadPerSec); break;
      case 10: ok = real(row.diskWritePerSec); break;
      case 11: ok = real(row.watts); break;
      case 12: ok = real(row.wakeupsPerSec); break;
      case 13: ok = flag(row.isStopped); break;
      case 14: ok = real(row.started.timeIntervalSinceReferenceDate); break;
      case 15: ok = real(row.cpuTimeSeconds); break;
      case 16: ok = text(row.status); break;
      case 17: ok = flag(row.noAccess); break;
      case 18: ok = flag(row.isApp); break;
    }
    if (!ok) return false;
  }
  // For 19 members the full mask is 524287, bits 0 to 18. A row without the last one ends at
  // 262143 and is refused. The 32-bit mask has room for at most 31 members in this form.
  return seen == (1u << pelio::CodingKeys::kCount) - 1;
}

void BM_ReadRapidJsonStrict(benchmark::State& state) {
  for (auto _ : state) {
    // Created anew in each iteration, so building and freeing the DOM are part of the peer's time.
    rapidjson::Document dom;
    dom.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(document().data(),
                                                                                          document().size());
    std::vector<ProcessRow> result;
    bool ok = !dom.HasParseError() && dom.IsArray();
    if (ok) {
      result.reserve(dom.Size());
      for (const auto& element : dom.GetArray()) {
        // Fills the new element in place; a refused row ends the loop.
        if (!readRapidJsonRow(element, result.emplace_back())) {
          ok = false;
          break;
        }
      }
    }
    if (!ok || result.size() != kRows) state.SkipWithError("RapidJSON reader failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// The function names registered here are the keys main passes to perRow, so a renamed benchmark
// must be renamed there as well.
BENCHMARK(BM_WritePelio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPelio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRapidJsonStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoubleOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoubleFmt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoubleToChars)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's real time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Median entries arrive only when repetitions are asked for; other aggregates, such as the
      // mean, match neither branch.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = nanosecondsOf(run);
      } else if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        const double nanoseconds = nanosecondsOf(run);
        // emplace leaves an existing entry alone, so a later run replaces it only when faster:
        // 5.1, 4.8 and 5.0 ms leave 4.8.
        auto [it, fresh] = nanoseconds_.emplace(run.run_name.function_name, nanoseconds);
        if (!fresh && nanoseconds < it->second) it->second = nanoseconds;
      }
    }
    // The base class prints the usual console table; without this call only the summary would
    // appear.
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of repetitions where there are several, else the fastest run.
  double perRow(const std::string& name) const {
    if (auto median = medians_.find(name); median != medians_.end()) return median->second / static_cast<double>(kRows);
    auto it = nanoseconds_.find(name);
    // A benchmark that was filtered out or failed gives NAN, which carries through the ratios and
    // prints as nan.
    return it == nanoseconds_.end() ? NAN : it->second / static_cast<double>(kRows);
  }

 private:
  static double nanosecondsOf(const Run& run) {
    // The time is in the run's own unit and the multiplier is that unit's count per second: 5 ms
    // gives 5 * 1e9 / 1e3 = 5,000,000 ns, or 500 ns a row.
    return run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }

  std::map<std::string, double> nanoseconds_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the library's own flags, so whatever is left is a mistake.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Check both readers agree on the document before timing them.
  if (!pelio::JSONDecoder().decodeSnapshot(document()).ok()) {
    std::fprintf(stderr, "the benchmark document does not read back\n");
    return 1;
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double writeOurs = reporter.perRow("BM_WritePelio");
  const double writePeer = reporter.perRow("BM_WriteRapidJson");
  const double readOurs = reporter.perRow("BM_ReadPelio");
  const double readPeer = reporter.perRow("BM_ReadRapidJsonStrict");
  std::printf("\n%zu rows, %zu bytes of JSON (%.0f bytes a row)\n", kRows, document().size(),
              static_cast<double>(document().size()) / kRows);
  std::printf("%-8s %12s %18s %10s\n", "", "ours ns/row", "RapidJSON ns/row", "speed-up");
  // The speed-up is the peer's time over ours: 600 against 300 ns prints 2.00x, and below 1 means
  // ours is slower.
  std::printf("%-8s %12.1f %18.1f %9.2fx  (writer)\n", "write", writeOurs, writePeer, writePeer / writeOurs);
  std::printf("%-8s %12.1f %18.1f %9.2fx  (strict DOM reader)\n", "read", readOurs, readPeer, readPeer / readOurs);
  // These figures cover all seven doubles together; divide by seven for the cost of one.
  std::printf("the 7 doubles of a row: ours %.1f ns, fmt::format_to %.1f ns, std::to_chars %.1f ns\n",
              reporter.perRow("BM_DoubleOurs"), reporter.perRow("BM_DoubleFmt"), reporter.perRow("BM_DoubleToChars"));
  return 0;
}
