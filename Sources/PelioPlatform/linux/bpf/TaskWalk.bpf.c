// Walks every process the reader's pid namespace can see, in one run of the program, and writes
// one record for each into the records map, its threads' counters summed into it.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "TaskWalkRecord.h"

char LICENSE[] SEC("license") = "GPL";

extern int bpf_iter_task_new(struct bpf_iter_task *it, struct task_struct *task, unsigned int flags) __ksym;
extern struct task_struct *bpf_iter_task_next(struct bpf_iter_task *it) __ksym;
extern void bpf_iter_task_destroy(struct bpf_iter_task *it) __ksym;

// One record per process, in the order of the walk; the reader maps it to read the records in
// place. The walk writes into whichever map of this kind records_slot holds, so that the reader
// gives it a larger one as the processes grow in number without loading the program again (which
// costs the verifying of it and the reading of the kernel's type information, tens of
// milliseconds); this one is the first, sized before loading.
struct walk_records {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE | BPF_F_INNER_MAP);
  __type(key, __u32);
  __type(value, struct pelio_walk_record);
  __uint(max_entries, 1);
} records SEC(".maps");

// The pids alone, in the order of the walk, when the reader asks only who lives; sized as records
// and given larger in the same way, through pids_slot.
struct walk_pids {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE | BPF_F_INNER_MAP);
  __type(key, __u32);
  __type(value, __s32);
  __uint(max_entries, 1);
} pids SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
  __uint(max_entries, 1);
  __type(key, __u32);
  __array(values, struct walk_records);
} records_slot SEC(".maps") = {
    .values = {[0] = &records},
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
  __uint(max_entries, 1);
  __type(key, __u32);
  __array(values, struct walk_pids);
} pids_slot SEC(".maps") = {
    .values = {[0] = &pids},
};

// Set by the reader before a walk: 1 lists the processes' pids into pids and reads nothing else of
// them, nor visits their threads.
__u32 pids_only = 0;

// What the last walk wrote, and how many processes it saw (more than it wrote when the map was full).
__u32 written = 0;
__u32 seen = 0;
// The level of the reader's pid namespace as of the last walk: the log of ended processes below
// holds pids of the initial namespace, of use to a reader at level 0 alone.
__u32 reader_level = 0;

// Every process that has ended since the program was loaded, counted, and the last
// PELIO_EXIT_LOG_SIZE of them kept in the order they ended, each as its pid in the initial namespace
// and its start: the reader learns from it who ended since it last looked without walking every
// process, and walks instead when more ended than the log keeps.
__u64 exits = 0;
struct pelio_exit exit_log[PELIO_EXIT_LOG_SIZE];

// numbers[] of a pid holds one entry per namespace level, from the initial namespace down.
static __always_inline int read_upid(struct pid *pid, __u32 level, struct upid *upid) {
  return bpf_probe_read_kernel(upid, sizeof(*upid), &pid->numbers[level]);
}

// The number of pid in the namespace ns at level, or 0 when pid is not visible there. The first
// levels are read straight from the structure, deeper ones through a helper call.
static __always_inline __s32 number_in(struct pid *pid, __u32 level, struct pid_namespace *ns) {
  if (!pid) return 0;
  if (level == 0) return pid->numbers[0].nr;
  if (pid->level < level) return 0;
  switch (level) {
    case 1:
      return pid->numbers[1].ns == ns ? pid->numbers[1].nr : 0;
    case 2:
      return pid->numbers[2].ns == ns ? pid->numbers[2].nr : 0;
  }
  struct upid upid = {};
  if (read_upid(pid, level, &upid) != 0 || upid.ns != ns) return 0;
  return upid.nr;
}

// A memory counter's central value, which may run below zero while processors hold back their parts
// (those are out of reach here).
static __always_inline __u64 positive(s64 value) { return value > 0 ? (__u64)value : 0; }

// The longest slice taken for one that a running thread has not yet been charged: the scheduler
// charges it at least every tick, so anything longer is a clock misread.
#define MAX_UNCHARGED_NS 100000000ULL

// How far the task clock of the processor a task is on runs behind its clock (the interrupt and
// stolen time it leaves out), as of their last update, which brings both up to date together; -1
// when unknown. The runqueue is reached through the task's own (kernels without group scheduling
// have no such link, and their running slices are left uncounted).
static __always_inline __s64 task_clock_lag(struct task_struct *task) {
  if (!bpf_core_field_exists(task->se.cfs_rq)) return -1;
  struct cfs_rq *queue = task->se.cfs_rq;
  if (!queue) return -1;
  struct rq *rq = queue->rq;
  if (!rq) return -1;
  return (__s64)(rq->clock - rq->clock_task);
}

// What a thread on a processor has run since the scheduler last charged it, which its counter
// lacks until the next tick or switch: up to a tick, which at intervals that short shows a busy
// thread at twice a processor and then at none. now is the scheduler's clock (0: unknown); the
// thread's slice started at a time of its processor's task clock.
static __always_inline __u64 uncharged_slice(struct task_struct *task, __u64 now) {
  if (!now || !task->on_cpu) return 0;
  const __s64 lag = task_clock_lag(task);
  if (lag < 0) return 0;
  const __s64 slice = (__s64)(now - (__u64)lag - task->se.exec_start);
  return slice > 0 && (__u64)slice < MAX_UNCHARGED_NS ? (__u64)slice : 0;
}

// Fills record with the process whose leader is task. Most of the time goes in waiting for memory:
// the structures that hang off the task are fetched first, all together, and only then read.
static __always_inline void fill_process(struct pelio_walk_record *record, struct task_struct *task, __s32 tgid,
                                         __u32 level, struct pid_namespace *ns, __u64 now) {
  struct signal_struct *signal = task->signal;
  struct mm_struct *mm = task->mm;
  const struct cred *cred = task->cred;
  // The credentials others act upon it by: those a ptrace check compares.
  const struct cred *objective = task->real_cred;
  struct task_struct *parent = task->real_parent;

  record->euid = cred->euid.val;
  record->uid = objective->uid.val;
  record->suid = objective->suid.val;
  record->gid = objective->gid.val;
  record->egid = objective->egid.val;
  record->sgid = objective->sgid.val;
  record->threads = signal->nr_threads;
  // What the group's exited threads left behind; the live threads add theirs as they come.
  record->runtime_ns = task->se.sum_exec_runtime + uncharged_slice(task, now) + signal->sum_sched_runtime;
  record->voluntary_switches = task->nvcsw + signal->nvcsw;
  record->read_bytes = task->ioac.read_bytes + signal->ioac.read_bytes;
  record->write_bytes = task->ioac.write_bytes + signal->ioac.write_bytes;
  struct file *exe = mm ? mm->exe_file : 0;
  if (exe) {
    struct inode *inode = exe->f_inode;
    record->exe_file = (__u64)exe;
    record->exe_inode = inode->i_ino;
    record->exe_device = inode->i_sb->s_dev;
  } else {
    record->exe_file = 0;
    record->exe_inode = 0;
    record->exe_device = 0;
  }
  if (mm) {
    record->anon_pages = positive(mm->rss_stat[MM_ANONPAGES].count);
    record->other_pages = positive(mm->rss_stat[MM_FILEPAGES].count) + positive(mm->rss_stat[MM_SHMEMPAGES].count);
    record->swap_entries = positive(mm->rss_stat[MM_SWAPENTS].count);
    // The dumpable mode is kept with what the last exec set up; 1 lets the owner trace it.
    const struct task_exec_state *exec_state = task->exec_state;
    record->dumpable = exec_state && exec_state->dumpable == TASK_DUMPABLE_OWNER;
  } else {
    record->dumpable = 0;
    record->anon_pages = 0;
    record->other_pages = 0;
    record->swap_entries = 0;
  }
  record->tgid = tgid;
  record->state = task->__state | task->exit_state;
  record->flags = task->flags;
  record->start_boottime_ns = task->start_boottime;
  record->exec_id = task->self_exec_id;
  __builtin_memcpy(record->comm, task->comm, sizeof(record->comm));
  // In the initial namespace a task's tgid is its number there, and that of its parent is the ppid.
  record->ppid = level == 0 ? parent->tgid : number_in(parent->group_leader->thread_pid, level, ns);
}

// Run once per walk: the iterator it is attached to visits one task alone, the reading process's
// main thread.
SEC("iter/task")
int walk_processes(struct bpf_iter__task *ctx) {
  if (!ctx->task) return 0;
  // The walk visits the reader's pid namespace: its level and the namespace itself.
  struct task_struct *me = bpf_get_current_task_btf();
  struct pid *mine = me->thread_pid;
  if (!mine) return 0;
  struct upid self = {};
  const __u32 level = mine->level;
  if (read_upid(mine, level, &self) != 0) return 0;
  struct pid_namespace *ns = self.ns;
  reader_level = level;

  // The scheduler's clock now: the reader gave up its processor just before the walk, and so was
  // charged, and its slice started, a moment ago, at this processor's task clock.
  const __s64 here = task_clock_lag(me);
  const __u64 now = here < 0 ? 0 : me->se.exec_start + (__u64)here;

  written = 0;
  seen = 0;
  const __u32 zero = 0;
  struct pelio_walk_record *current = 0;
  struct bpf_iter_task it;
  struct task_struct *task;
  if (pids_only) {
    void *pid_map = bpf_map_lookup_elem(&pids_slot, &zero);
    if (!pid_map) return 0;
    // The leaders alone, and of each its number here: a line or two of its task and of its pid.
    bpf_iter_task_new(&it, 0, BPF_TASK_ITER_ALL_PROCS);
    while ((task = bpf_iter_task_next(&it))) {
      const __s32 tgid = level == 0 ? task->tgid : number_in(task->thread_pid, level, ns);
      if (tgid <= 0) continue;
      __u32 slot = seen;
      seen = slot + 1;
      __s32 *pid = bpf_map_lookup_elem(pid_map, &slot);
      if (!pid) continue;
      written = slot + 1;
      *pid = tgid;
    }
    bpf_iter_task_destroy(&it);
    return 0;
  }
  void *record_map = bpf_map_lookup_elem(&records_slot, &zero);
  if (!record_map) return 0;
  bpf_iter_task_new(&it, 0, BPF_TASK_ITER_ALL_THREADS);
  // Every thread of every process, each process's threads right after their leader.
  while ((task = bpf_iter_task_next(&it))) {
    if (task != task->group_leader) {
      if (!current) continue;
      current->runtime_ns += task->se.sum_exec_runtime + uncharged_slice(task, now);
      current->voluntary_switches += task->nvcsw;
      current->read_bytes += task->ioac.read_bytes;
      current->write_bytes += task->ioac.write_bytes;
      continue;
    }
    current = 0;
    const __s32 tgid = level == 0 ? task->tgid : number_in(task->thread_pid, level, ns);
    if (tgid <= 0) continue;
    __u32 slot = seen;
    seen = slot + 1;
    current = bpf_map_lookup_elem(record_map, &slot);
    if (!current) continue;
    written = slot + 1;
    fill_process(current, task, tgid, level, ns, now);
  }
  bpf_iter_task_destroy(&it);
  return 0;
}

// Run as the last thread of a process exits (before its parent reaps it), on any processor. That
// thread need not be the leader, whose start is the process's.
SEC("tp_btf/sched_process_exit")
int BPF_PROG(note_exit, struct task_struct *task, bool group_dead) {
  if (!group_dead) return 0;
  struct task_struct *leader = task->group_leader;
  if (!leader) return 0;
  const __u64 slot = __sync_fetch_and_add(&exits, 1);
  struct pelio_exit *entry = &exit_log[slot & (PELIO_EXIT_LOG_SIZE - 1)];
  entry->start_boottime_ns = leader->start_boottime;
  entry->tgid = task->tgid;
  return 0;
}
