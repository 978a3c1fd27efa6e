// Reads /proc/PID/cmdline and /proc/PID/stat for the live view's rows on screen.
#include "PelioPlatform/client/ProcessDetails.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform {
namespace {

// Up to limit bytes of a /proc file; none when it cannot be opened or read.
std::optional<std::string> readProcFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(std::min<std::size_t>(limit, 4096), '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) {
      if (text.size() >= limit) break;
      text.resize(std::min(limit, text.size() * 2));
    }
    ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  text.resize(length);
  return text;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> readCommandLine(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto bytes = readProcFile("/proc/" + std::to_string(pid) + "/cmdline", 8192);
  if (!bytes) return std::nullopt;
  return parseCommandLine(*bytes);
}

namespace {

std::uint64_t pageBytes() {
  long pageSize = ::sysconf(_SC_PAGESIZE);
  return pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 4096;
}

std::string statPath(std::int32_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

// The figures in an open /proc/PID/stat, read from its start; none once its process has ended
// (the read fails with ESRCH) or when the text does not read.
std::optional<ProcessFigures> figuresFrom(int fd, std::uint64_t pageSize) {
  // The line is a few hundred bytes; the figures are within its first 25 fields.
  char text[4096];
  ssize_t got;
  while ((got = ::pread(fd, text, sizeof text, 0)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return std::nullopt;
  return parseProcessFigures(std::string_view(text, static_cast<std::size_t>(got)), pageSize);
}

// Past this many files kept, all are let go, so scrolling through every process never holds a
// descriptor for each.
constexpr std::size_t kMostKeptFiles = 256;

}  // namespace

std::optional<ProcessFigures> readProcessFigures(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = readProcFile(statPath(pid), 4096);
  if (!text) return std::nullopt;
  return parseProcessFigures(*text, pageBytes());
}

struct ProcessFiguresReader::Kept {
  std::uint64_t pageSize = pageBytes();
  std::unordered_map<std::int32_t, UniqueFd> files;
};

ProcessFiguresReader::ProcessFiguresReader() : kept_(std::make_unique<Kept>()) {}
ProcessFiguresReader::~ProcessFiguresReader() = default;

std::size_t ProcessFiguresReader::keptFiles() const { return kept_->files.size(); }

std::optional<ProcessFigures> ProcessFiguresReader::read(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  if (auto found = kept_->files.find(pid); found != kept_->files.end()) {
    if (auto figures = figuresFrom(found->second.get(), kept_->pageSize)) return figures;
    // Its process has ended: the PID may be another's by now.
    kept_->files.erase(found);
  }
  UniqueFd fd(::open(statPath(pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto figures = figuresFrom(fd.get(), kept_->pageSize);
  if (!figures) return std::nullopt;
  if (kept_->files.size() >= kMostKeptFiles) kept_->files.clear();
  kept_->files.emplace(pid, std::move(fd));
  return figures;
}

std::string localTimeText(double secondsSince1970) {
  // Years 1 to 9999, as the table's UTC form keeps them.
  if (!std::isfinite(secondsSince1970) || secondsSince1970 < -62135596800.0 || secondsSince1970 >= 253402300800.0) {
    return "-";
  }
  time_t seconds = static_cast<time_t>(std::floor(secondsSince1970));
  struct tm local {};
  // localtime_r, unlike localtime, is not required to read TZ again; tzset makes sure it has.
  ::tzset();
  if (::localtime_r(&seconds, &local) == nullptr) return "-";
  char buffer[64];
  if (::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return "-";
  return buffer;
}

std::string parseCommandLine(std::string_view bytes) {
  // Arguments end in NUL; a process that rewrote its title may leave a run of them at the end.
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  std::string line(bytes);
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

std::optional<ProcessFigures> parseProcessFigures(std::string_view text, std::uint64_t pageSize) {
  // The name may hold spaces and parentheses: the fields start after the last ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    std::size_t end = text.find_first_of(" \n");
    std::string_view field = text.substr(0, end);
    if (!field.empty()) fields.push_back(field);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  // From the state (field 3 of proc(5)): priority is field 18, nice 19, rss 24.
  constexpr std::size_t kPriority = 18 - 3, kNice = 19 - 3, kResident = 24 - 3;
  if (fields.size() <= kResident) return std::nullopt;
  auto priority = number<int>(fields[kPriority]);
  auto nice = number<int>(fields[kNice]);
  auto pages = number<std::int64_t>(fields[kResident]);
  if (!priority || !nice || !pages || *pages < 0) return std::nullopt;
  ProcessFigures figures;
  figures.priority = priority;
  figures.nice = nice;
  if (static_cast<std::uint64_t>(*pages) <= UINT64_MAX / pageSize) {
    figures.residentBytes = static_cast<std::uint64_t>(*pages) * pageSize;
  }
  return figures;
}

}  // namespace pelio::platform
