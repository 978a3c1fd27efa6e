// Writes rows as compact JSON into one growing buffer.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "PelioShared/JsonWriter.h"
#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

// Everything in a row but its texts: keys, punctuation, 12 numbers and 5 booleans, with margin.
constexpr std::size_t kRowFixedBytes = 512;

std::size_t maxRowBytes(const ProcessRow& row) {
  return kRowFixedBytes + maxJsonStringBytes(row.name.size()) + maxJsonStringBytes(row.user.size()) +
         maxJsonStringBytes(row.path.size()) + maxJsonStringBytes(row.status.size());
}

template <std::size_t N>
char* put(char* out, const char (&literal)[N]) {
  std::memcpy(out, literal, N - 1);
  return out + N - 1;
}

// The members in declaration order; nullptr when a double is not finite.
char* writeRow(char* out, const ProcessRow& row) {
  out = put(out, "{\"pid\":");
  out = writeJsonSigned(out, row.pid);
  out = put(out, ",\"ppid\":");
  out = writeJsonSigned(out, row.ppid);
  out = put(out, ",\"name\":");
  out = writeJsonString(out, row.name);
  out = put(out, ",\"user\":");
  out = writeJsonString(out, row.user);
  out = put(out, ",\"uid\":");
  out = writeJsonUnsigned(out, row.uid);
  out = put(out, ",\"path\":");
  out = writeJsonString(out, row.path);
  out = put(out, ",\"cpu\":");
  if (!(out = writeJsonDouble(out, row.cpu))) return nullptr;
  out = put(out, ",\"memory\":");
  out = writeJsonUnsigned(out, row.memory);
  out = put(out, ",\"threads\":");
  out = writeJsonSigned(out, row.threads);
  out = put(out, ",\"diskReadPerSec\":");
  if (!(out = writeJsonDouble(out, row.diskReadPerSec))) return nullptr;
  out = put(out, ",\"diskWritePerSec\":");
  if (!(out = writeJsonDouble(out, row.diskWritePerSec))) return nullptr;
  out = put(out, ",\"watts\":");
  if (!(out = writeJsonDouble(out, row.watts))) return nullptr;
  out = put(out, ",\"wakeupsPerSec\":");
  if (!(out = writeJsonDouble(out, row.wakeupsPerSec))) return nullptr;
  out = row.isStopped ? put(out, ",\"isStopped\":true") : put(out, ",\"isStopped\":false");
  out = put(out, ",\"started\":");
  if (!(out = writeJsonDouble(out, row.started.timeIntervalSinceReferenceDate))) return nullptr;
  out = put(out, ",\"cpuTimeSeconds\":");
  if (!(out = writeJsonDouble(out, row.cpuTimeSeconds))) return nullptr;
  out = put(out, ",\"status\":");
  out = writeJsonString(out, row.status);
  out = row.noAccess ? put(out, ",\"noAccess\":true") : put(out, ",\"noAccess\":false");
  out = row.isApp ? put(out, ",\"isApp\":true}") : put(out, ",\"isApp\":false}");
  return out;
}

// A string used as a byte buffer: grows geometrically, written through raw pointers.
class Buffer {
 public:
  explicit Buffer(std::size_t expected) { bytes_.resize(expected); }
  char* reserve(std::size_t n) {
    if (bytes_.size() - used_ < n) bytes_.resize(std::max(bytes_.size() * 2, used_ + n));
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
