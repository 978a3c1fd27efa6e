// What the live view reads itself for the processes on its screen: the command line, the resident
// memory, the nice value and priority, and start times in local time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelio::platform {

struct ProcessFigures {
  std::optional<std::uint64_t> residentBytes;
  std::optional<int> nice;
  std::optional<int> priority;  // the kernel's: 20 + nice for normal processes, below 0 for real-time
  friend bool operator==(const ProcessFigures&, const ProcessFigures&) = default;
};

// The process's arguments with spaces between them, as /proc/PID/cmdline gives them (at most 8 KiB
// of it): empty for a kernel thread, none when the process has ended or cannot be read.
std::optional<std::string> readCommandLine(std::int32_t pid);

// Its resident memory, nice value and priority from /proc/PID/stat; none when it cannot be read.
std::optional<ProcessFigures> readProcessFigures(std::int32_t pid);

// Reads the figures of the processes on the view's screen refresh after refresh, each one's
// /proc/PID/stat kept open between reads (a few hundred at most) and read again from its start,
// which costs a third of opening it anew. A kept file stays with its process: once that has ended
// it reads nothing and is let go, and the PID is opened afresh, whichever process has it now.
class ProcessFiguresReader {
 public:
  ProcessFiguresReader();
  ~ProcessFiguresReader();
  ProcessFiguresReader(const ProcessFiguresReader&) = delete;
  ProcessFiguresReader& operator=(const ProcessFiguresReader&) = delete;

  // As readProcessFigures.
  std::optional<ProcessFigures> read(std::int32_t pid);
  // How many files are kept open now.
  std::size_t keptFiles() const;

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

// The time as this machine's local time, "2027-01-03 01:02:03 CET"; "-" when it cannot be shown.
std::string localTimeText(double secondsSince1970);

// The parsers behind them, over the bytes of /proc/PID/cmdline and the text of /proc/PID/stat.
std::string parseCommandLine(std::string_view bytes);
std::optional<ProcessFigures> parseProcessFigures(std::string_view statText, std::uint64_t pageSize);

}  // namespace pelio::platform
