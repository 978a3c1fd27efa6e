// Reads one stream of snapshots, in which most rows come again byte for byte, reading afresh only
// the rows whose text changed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "PelioShared/ProcessRow.h"
#include "PelioShared/Result.h"

namespace pelio {

// The live view asks for a snapshot every second, and between two of them most processes have not
// run: their rows are the same text as before. A row whose text is, byte for byte, one that this
// decoder read in the last snapshot is taken from there instead of being read again; the others are
// read strictly, one by one. Anything the helper does not write (whitespace between rows, an element
// that is not an object, a row it cannot split) is read whole by JSONDecoder::decodeSnapshot, so the
// rows, or the error, are always the ones decodeSnapshot gives for the same document.
class SnapshotStreamDecoder {
 public:
  // Reads document. On an error, rows() still holds the last snapshot's rows, and the error is
  // decodeSnapshot's for this document.
  Status decode(std::string document);

  // The rows of the last document read without an error; empty before the first.
  const std::vector<ProcessRow>& rows() const { return rows_; }
  // How many of those were read afresh rather than taken from the snapshot before.
  std::size_t rowsRead() const { return rowsRead_; }

 private:
  // Where a row's object lies in document_; length 0 when it is not known (after a whole read).
  struct RowText {
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  // Reads document row by row, taking rows from the last snapshot where it can; false (with rows_
  // and texts_ as they were) when the document is not in the form the helper writes.
  bool readRows(const std::string& document);

  std::string document_;
  std::vector<ProcessRow> rows_;
  std::vector<RowText> texts_;  // one for each of rows_
  std::size_t rowsRead_ = 0;
  // The next snapshot's rows while it is being read: kept so that their room is reused.
  std::vector<ProcessRow> next_;
  std::vector<RowText> nextTexts_;
  std::vector<std::size_t> taken_;  // for each row of next_, the index in rows_ it came from, or npos
};

}  // namespace pelio
