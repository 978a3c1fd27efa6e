// Walks every task the reader's pid namespace can see and writes one record for each.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "TaskWalkRecord.h"

char LICENSE[] SEC("license") = "GPL";


// Kernels before 6.2 kept the memory counters as atomics.
struct mm_rss_stat___old {
  atomic_long_t count[4];
} __attribute__((preserve_access_index));
struct mm_struct___old {
  struct mm_rss_stat___old rss_stat;
} __attribute__((preserve_access_index));

// The pid namespace of the process reading the walk, which is the one the walk visits. A task's
// tgid is its number in the initial namespace; the reader needs its number in this one.
struct reader_ns {
  __u32 level;
  struct pid_namespace *ns;
};

// numbers[] of a pid holds one entry per namespace level, from the initial namespace down.
static __always_inline int read_upid(struct pid *pid, __u32 level, struct upid *upid) {
  return bpf_probe_read_kernel(upid, sizeof(*upid), &pid->numbers[level]);
}

static __always_inline int find_reader_ns(struct reader_ns *reader) {
  struct task_struct *me = bpf_get_current_task_btf();
  struct pid *mine = BPF_CORE_READ(me, thread_pid);
  if (!mine) return -1;
  reader->level = BPF_CORE_READ(mine, level);
  struct upid upid = {};
  if (read_upid(mine, reader->level, &upid) != 0) return -1;
  reader->ns = upid.ns;
  return 0;
}

// The number of pid in the reader's namespace, or 0 when pid is not visible there.
static __always_inline __s32 number_in(const struct reader_ns *reader, struct pid *pid) {
  if (!pid) return 0;
  if (BPF_CORE_READ(pid, level) < reader->level) return 0;
  struct upid upid = {};
  if (read_upid(pid, reader->level, &upid) != 0 || upid.ns != reader->ns) return 0;
  return upid.nr;
}

static __always_inline __u64 rss_counter(struct mm_struct *mm, int which) {
  if (bpf_core_field_exists(struct mm_rss_stat___old, count)) {
    struct mm_struct___old *old = (void *)mm;
    long value = BPF_CORE_READ(old, rss_stat.count[which].counter);
    return value > 0 ? (__u64)value : 0;
  }
  // The counter's central value, as /proc/PID/status and statm report it.
  s64 value = BPF_CORE_READ(mm, rss_stat[which].count);
  return value > 0 ? (__u64)value : 0;
}

SEC("iter/task")
int walk_tasks(struct bpf_iter__task *ctx) {
  struct seq_file *seq = ctx->meta->seq;
  struct task_struct *task = ctx->task;
  if (!task) return 0;

  struct reader_ns reader = {};
  if (find_reader_ns(&reader) != 0) return 0;
  struct pelio_walk_record record = {};
  struct task_struct *leader = BPF_CORE_READ(task, group_leader);
  record.tgid = number_in(&reader, BPF_CORE_READ(leader, thread_pid));
  if (record.tgid <= 0) return 0;
  record.runtime_ns = BPF_CORE_READ(task, se.sum_exec_runtime);
  record.voluntary_switches = BPF_CORE_READ(task, nvcsw);
  record.read_bytes = BPF_CORE_READ(task, ioac.read_bytes);
  record.write_bytes = BPF_CORE_READ(task, ioac.write_bytes);

  if (task != leader) {
    record.kind = PELIO_WALK_THREAD;
    bpf_seq_write(seq, &record, sizeof(record));
    return 0;
  }

  record.kind = PELIO_WALK_PROCESS;
  // What the group's exited threads left behind.
  struct signal_struct *signal = BPF_CORE_READ(task, signal);
  record.runtime_ns += BPF_CORE_READ(signal, sum_sched_runtime);
  record.voluntary_switches += BPF_CORE_READ(signal, nvcsw);
  record.read_bytes += BPF_CORE_READ(signal, ioac.read_bytes);
  record.write_bytes += BPF_CORE_READ(signal, ioac.write_bytes);
  record.threads = BPF_CORE_READ(signal, nr_threads);

  record.ppid = number_in(&reader, BPF_CORE_READ(task, real_parent, group_leader, thread_pid));
  record.euid = BPF_CORE_READ(task, cred, euid.val);
  record.state = BPF_CORE_READ(task, __state);
  record.exit_state = BPF_CORE_READ(task, exit_state);
  record.flags = BPF_CORE_READ(task, flags);
  record.start_boottime_ns = BPF_CORE_READ(task, start_boottime);
  record.exec_id = BPF_CORE_READ(task, self_exec_id);
  BPF_CORE_READ_STR_INTO(&record.comm, task, comm);

  struct mm_struct *mm = BPF_CORE_READ(task, mm);
  if (mm) {
    record.file_pages = rss_counter(mm, MM_FILEPAGES);
    record.anon_pages = rss_counter(mm, MM_ANONPAGES);
    record.swap_entries = rss_counter(mm, MM_SWAPENTS);
    record.shmem_pages = rss_counter(mm, MM_SHMEMPAGES);
  }
  bpf_seq_write(seq, &record, sizeof(record));
  return 0;
}
