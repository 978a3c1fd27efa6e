/* One record of the in-kernel process walk, as the BPF program writes it and the helper reads it. */
#pragma once

/* Which task a record describes. */
enum {
  /* A thread-group leader: the process itself, with the group's totals of exited threads. */
  PELIO_WALK_PROCESS = 1,
  /* Any other live thread: its own counters, to be added to its process. */
  PELIO_WALK_THREAD = 2,
};

/* The same layout on both sides: fixed-width fields only, largest first, no padding. */
struct pelio_walk_record {
  __u64 runtime_ns;        /* CPU time run; for a process also that of its exited threads */
  __u64 voluntary_switches;
  __u64 read_bytes;        /* fetched from storage */
  __u64 write_bytes;       /* sent, or dirtied for sending, to storage */
  __u64 start_boottime_ns; /* process only: start, nanoseconds since boot */
  __u64 exec_id;           /* process only: counts the execs of the leader */
  __u64 file_pages;        /* process only: resident pages by kind, 0 without memory */
  __u64 anon_pages;
  __u64 swap_entries;
  __u64 shmem_pages;
  __s32 tgid;              /* in the reader's pid namespace */
  __s32 ppid;              /* process only: 0 when the parent is outside that namespace */
  __u32 euid;              /* process only */
  __u32 kind;              /* PELIO_WALK_PROCESS or PELIO_WALK_THREAD */
  __u32 state;             /* process only: the leader's task state */
  __u32 exit_state;        /* process only */
  __s32 threads;           /* process only */
  __u32 flags;             /* process only: the leader's task flags */
  char comm[16];           /* process only: the leader's command name */
};
