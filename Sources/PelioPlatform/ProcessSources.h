// The factory of the process source that reads this machine's processes.
#pragma once

#include <memory>
#include <string>

#include "PelioShared/ProcessSource.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// How the source reads. The defaults are what the helper uses; tests turn parts off to exercise the
// paths an unprivileged or descriptor-starved reader takes.
struct ProcessSourceOptions {
  // Ask the kernel's per-thread-group accounting for exact CPU time and context switches when it
  // answers (root only); otherwise CPU time comes from clock ticks and wake-ups are 0.
  bool useTaskstats = true;
  // Keep each process's files open between samples and re-read them in place, as many as the
  // descriptor limit allows (less what connections need); past that, processes take turns.
  bool keepDescriptors = true;
  // Threads that read processes at once in prepare(); 0 picks min(4, hardware threads).
  unsigned readerThreads = 0;
  // When given, set to which counters the source reads CPU time and wake-ups from (and why not
  // taskstats, where it does not answer), for the helper's log.
  std::string* countersUsed = nullptr;
};

// What the Linux source answers. bsdInfo and taskInfo succeed when /proc/PID/stat could be read (a
// gone process fails every query). rusage succeeds when the CPU time and the private memory were
// read; disk bytes are 0 where /proc/PID/io is closed to the reader (another user's process without
// root), and wake-ups are 0 without taskstats. Since every user may read stat and statm, a process
// that has a row never lacks both task and usage records. CPU time is in nanoseconds (timebase
// 1/1); executablePath gives a deleted executable's path without the kernel's " (deleted)" mark,
// and fails for one that names no file (a memfd, an O_TMPFILE file). The path is read again only
// after an exec (stat's code and stack addresses or name changed), and the owner only when
// taskstats shows the process has run since the last sample (every time without taskstats). After
// prepare(), queries answer from what it read until finish() or the next listing; a PID it did not
// read is read on the spot.
//
// Creates the source of this operating system with the default options. Never fails: a facility
// that does not answer (taskstats without privilege, a low descriptor limit) is replaced by a slower
// or coarser way of reading, and a process that cannot be read fails only its own queries. Not
// thread-safe: one caller at a time, as the sampler calls it.
std::unique_ptr<ProcessSource> makeProcessSource();
std::unique_ptr<ProcessSource> makeProcessSource(const ProcessSourceOptions& options);

// A source that reads every process in one pass of an in-kernel walk of all tasks (a BPF task
// iterator), with /proc answering for any process the walk did not visit and for user names. The
// executable's path is read only for a process new since the last walk or one that has exec'd since,
// and once for all the new processes of a walk that run one open file (forked without an exec).
// Between samples it keeps its records mapped; forgetEnded() learns who ended from a log the program
// keeps of the last processes to end (in the initial pid namespace; a tracepoint at each process's
// end), else from a walk of the pids alone.
// Fails, saying why, where the kernel refuses the program (no BTF, no BPF, a lockdown, missing
// capabilities) or the build has no walk. Not thread-safe, like the /proc source.
Result<std::unique_ptr<ProcessSource>> makeKernelWalkProcessSource();

// The helper's source: the in-kernel walk where the kernel runs it, else /proc with the default
// options. Says once on standard error (the service's log) which it reads with and which counters
// give CPU time and wake-ups, and why /proc or clock ticks where it falls back to them.
std::unique_ptr<ProcessSource> makePreferredProcessSource();

}  // namespace pelio::platform
