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
// tgid is its number in the initial namespace; the reader needs its number in this one. Found at
// the first task of each walk and kept for the rest of it.
__u32 reader_level = 0;
struct pid_namespace *reader_ns = 0;

// numbers[] of a pid holds one entry per namespace level, from the initial namespace down.
static __always_inline int read_upid(struct pid *pid, __u32 level, struct upid *upid) {
  return bpf_probe_read_kernel(upid, sizeof(*upid), &pid->numbers[level]);
}

static __always_inline int find_reader_ns(void) {
  struct task_struct *me = bpf_get_current_task_btf();
  struct pid *mine = me->thread_pid;
  if (!mine) return -1;
  struct upid upid = {};
  if (read_upid(mine, mine->level, &upid) != 0) return -1;
  reader_level = mine->level;
  reader_ns = upid.ns;
  return 0;
}

// The number of pid in the reader's namespace, or 0 when pid is not visible there.
static __always_inline __s32 number_in_reader_ns(struct pid *pid) {
  if (!pid || pid->level < reader_level) return 0;
  struct upid upid = {};
  if (read_upid(pid, reader_level, &upid) != 0 || upid.ns != reader_ns) return 0;
  return upid.nr;
}

static __always_inline __u64 rss_counter(struct mm_struct *mm, int which) {
  if (bpf_core_field_exists(struct mm_rss_stat___old, count)) {
    struct mm_struct___old *old = (void *)mm;
    long value = BPF_CORE_READ(old, rss_stat.count[which].counter);
    return value > 0 ? (__u64)value : 0;
  }
  // The counter's central value; what each processor holds back is out of reach here.
  s64 value = mm->rss_stat[which].count;
  return value > 0 ? (__u64)value : 0;
}

SEC("iter/task")
int walk_tasks(struct bpf_iter__task *ctx) {
  struct seq_file *seq = ctx->meta->seq;
  struct task_struct *task = ctx->task;
  if (!task) return 0;
  if (ctx->meta->seq_num == 0 && find_reader_ns() != 0) return 0;
  if (!reader_ns) return 0;

  // Fields are read straight from the kernel's structures (faults read as zero), which costs far
  // less than a helper call per field.
  struct pelio_walk_record record = {};
  struct task_struct *leader = task->group_leader;
  record.tgid = number_in_reader_ns(leader->thread_pid);
  if (record.tgid <= 0) return 0;
  record.runtime_ns = task->se.sum_exec_runtime;
  record.voluntary_switches = task->nvcsw;
  record.read_bytes = task->ioac.read_bytes;
  record.write_bytes = task->ioac.write_bytes;

  if (task != leader) {
    record.kind = PELIO_WALK_THREAD;
    bpf_seq_write(seq, &record, sizeof(record));
    return 0;
  }

  record.kind = PELIO_WALK_PROCESS;
  // What the group's exited threads left behind.
  struct signal_struct *signal = task->signal;
  record.runtime_ns += signal->sum_sched_runtime;
  record.voluntary_switches += signal->nvcsw;
  record.read_bytes += signal->ioac.read_bytes;
  record.write_bytes += signal->ioac.write_bytes;
  record.threads = signal->nr_threads;

  record.ppid = number_in_reader_ns(task->real_parent->group_leader->thread_pid);
  record.euid = task->cred->euid.val;
  record.state = task->__state;
  record.exit_state = task->exit_state;
  record.flags = task->flags;
  record.start_boottime_ns = task->start_boottime;
  record.exec_id = task->self_exec_id;
  __builtin_memcpy(record.comm, task->comm, sizeof(record.comm));

  struct mm_struct *mm = task->mm;
  if (mm) {
    record.file_pages = rss_counter(mm, MM_FILEPAGES);
    record.anon_pages = rss_counter(mm, MM_ANONPAGES);
    record.swap_entries = rss_counter(mm, MM_SWAPENTS);
    record.shmem_pages = rss_counter(mm, MM_SHMEMPAGES);
  }
  bpf_seq_write(seq, &record, sizeof(record));
  return 0;
}
