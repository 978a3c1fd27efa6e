// Fuzzes the reading of a stream of snapshots that takes unchanged rows from the one before.
//
// The input is up to eight documents separated by 0xff bytes (which no JSON text holds); a
// document may also be given as the one before with a few bytes changed, so that most rows repeat
// as they do between the helper's snapshots. Each is read by one stream decoder and, alone, by
// the whole-document reader: both accept it or refuse it alike, with the same rows or the same
// error, and a refused one leaves the stream's rows as they were.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/SnapshotStreamDecoder.h"

namespace {

using pelio::fuzz::check;

constexpr char kSeparator = '\xff';
constexpr std::size_t kMostDocuments = 8;

// A part that starts with 0xfe stands for the document before with edits: each following pair of
// bytes is a place (as a share of its length) and the byte to put there.
std::string documentFrom(std::string_view part, const std::string& before) {
  if (part.empty() || part.front() != '\xfe') return std::string(part);
  std::string document = before;
  part.remove_prefix(1);
  for (std::size_t i = 0; i + 1 < part.size() && !document.empty(); i += 2) {
    const std::size_t at = static_cast<unsigned char>(part[i]) * document.size() / 256;
    document[at] = part[i + 1];
  }
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  pelio::SnapshotStreamDecoder stream;
  std::string before;
  std::size_t start = 0;
  for (std::size_t count = 0; count < kMostDocuments && start <= input.size(); ++count) {
    std::size_t end = input.find(kSeparator, start);
    if (end == std::string_view::npos) end = input.size();
    const std::string document = documentFrom(input.substr(start, end - start), before);
    start = end + 1;

    const std::vector<pelio::ProcessRow> last = stream.rows();
    const pelio::Status read = stream.decode(document);
    const auto whole = pelio::JSONDecoder().decodeSnapshot(document);
    check(read.ok() == whole.ok(), "the stream accepts exactly what the whole reader accepts");
    if (read.ok()) {
      check(stream.rows() == *whole, "the stream's rows are the whole reader's");
      check(stream.rowsRead() <= stream.rows().size(), "no more rows read than there are");
    } else {
      check(read.error().message == whole.error().message, "the stream's error is the whole reader's");
      check(stream.rows() == last, "a refused document leaves the last rows");
    }
    before = document;
  }
  return 0;
}
