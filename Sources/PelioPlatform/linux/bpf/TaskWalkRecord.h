/* One record of the in-kernel process walk, as the BPF program writes it and the helper reads it. */
#pragma once

/* The same layout on both sides: fixed-width fields only, largest first, no padding. */
struct pelio_walk_record {
  __u64 runtime_ns;        /* CPU time run by the group's live and exited threads */
  __u64 voluntary_switches;/* of the group's live and exited threads */
  __u64 read_bytes;        /* fetched from storage, by the live and exited threads */
  __u64 write_bytes;       /* sent, or dirtied for sending, to storage, by the same */
  __u64 start_boottime_ns; /* start, nanoseconds since boot */
  __u64 exec_id;           /* counts the execs of the leader */
  __u64 anon_pages;        /* resident anonymous pages, 0 without memory */
  __u64 other_pages;       /* resident file and shared memory pages */
  __u64 swap_entries;
  __u64 exe_file;          /* the executable's open file, which forked processes share; 0 without */
  __u64 exe_inode;         /* and its inode */
  __u64 exe_device;        /* and the kernel's number of its file system's device */
  __s32 tgid;              /* in the reader's pid namespace */
  __s32 ppid;              /* 0 when the parent is outside that namespace */
  __u32 euid;
  __u32 uid;               /* real, saved, and the three gids: the credentials others see of it */
  __u32 suid;
  __u32 gid;
  __u32 egid;
  __u32 sgid;
  __u32 dumpable;          /* 1 when it has a memory of its own and is dumpable by its owner */
  __u32 state;             /* the leader's task state and exit state together */
  __s32 threads;           /* live threads */
  __u32 flags;             /* the leader's task flags */
  char comm[16];           /* the leader's command name */
};

/* How many ended processes the program keeps of those that ended last (a power of two). */
#define PELIO_EXIT_LOG_SIZE 4096

/* A process that has ended. */
struct pelio_exit {
  __u64 start_boottime_ns; /* its start, nanoseconds since boot */
  __s32 tgid;              /* in the initial pid namespace */
  __s32 unused;
};
