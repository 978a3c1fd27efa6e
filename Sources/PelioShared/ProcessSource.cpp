// The one-call sample of a source that answers process by process.
#include "ProcessSource.h"

namespace pelio {

Result<std::vector<ProcessRecord>> ProcessSource::readAll() {
  Result<std::vector<std::int32_t>> pids = listPids();
  // Returning here skips prepare() and finish() alike, so the two come as a pair.
  if (!pids) return pids.error();
  prepare(*pids);
  std::vector<ProcessRecord> records;
  records.reserve(pids->size());
  for (const std::int32_t pid : *pids) appendRecord(pid, records);
  finish();
  return records;
}

Status ProcessSource::readEach(const std::function<void(ProcessRecord&)>& take) {
  // Every query and finish() are done before the first take(), so take may call the source without
  // disturbing the pass.
  Result<std::vector<ProcessRecord>> records = readAll();
  if (!records) return records.error();
  for (ProcessRecord& record : *records) take(record);
  return success();
}

void ProcessSource::appendRecord(std::int32_t pid, std::vector<ProcessRecord>& records) {
  if (pid <= 0) return;
  Result<BsdInfo> bsd = bsdInfo(pid);
  // Checked before the record is added, so a process that ended since the listing leaves no
  // half-filled entry.
  if (!bsd) return;
  ProcessRecord& record = records.emplace_back();
  record.pid = pid;
  record.bsd = *bsd;
  if (Result<TaskInfo> task = taskInfo(pid)) record.task = *task;
  if (Result<RusageInfo> usage = rusage(pid)) record.usage = *usage;
  // Copied at once, since the view lasts only until the next call to the source.
  if (Result<std::string_view> path = executablePath(pid)) record.path.assign(*path);
}

}  // namespace pelio
