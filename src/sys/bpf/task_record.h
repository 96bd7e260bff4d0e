/* What the task pass writes for each task, shared by the kernel program and the reader. Every
 * task gives a head; a block follows it for each bit of `blocks`, in the order of the bits. */
#ifndef GRAVLEN_TASK_RECORD_H
#define GRAVLEN_TASK_RECORD_H

#ifndef __bpf__
#include <linux/types.h>
#endif

/* The kernel's own task flags, unchanged since long before 5.10. */
#define GRAVLEN_PF_WQ_WORKER 0x00000020u
#define GRAVLEN_PF_KTHREAD 0x00200000u

#define GRAVLEN_BLOCK_GROUP 0x1u  /* a gravlen_task_group follows: the task leads its group */
#define GRAVLEN_BLOCK_NAME 0x2u   /* a gravlen_task_name follows: a kernel thread */

#define GRAVLEN_WORKER_ATTACHED 0x1u  /* the worker has a pool: its description is shown */
#define GRAVLEN_WORKER_BUSY 0x2u      /* the worker runs a work item now */

struct gravlen_task_head {
    __u32 tid;
    __u32 tgid;
    __u32 ppid;  /* the real parent's tgid; 0 for tasks started by the kernel itself */
    __u32 euid;  /* of the task's own (objective) credentials */
    __u32 state; /* the scheduler's state bits */
    __u32 exit_state;
    __u32 flags; /* PF_* */
    __u32 num_threads;
    __u32 blocks;
    __u32 reserved;
    __u64 start_boottime; /* ns */
    __u64 sum_exec_runtime;
    __u64 utime; /* ns, by ticks */
    __u64 stime;
    __u64 prev_utime; /* what /proc last showed */
    __u64 prev_stime;
    __u64 total_vm; /* pages; 0 without an address space of its own */
    __u64 mm;       /* identity of the address space; 0 for none */
    __u64 read_ns;  /* CLOCK_MONOTONIC when the program read the task */
    char comm[16];
};

/* The group's figures kept apart from its live threads: those of the threads that ended. */
struct gravlen_task_group {
    __u64 utime;
    __u64 stime;
    __u64 sum_exec_runtime;
    __u64 prev_utime;
    __u64 prev_stime;
};

struct gravlen_task_name {
    char full_name[64]; /* empty when comm holds the whole name */
    char desc[32];      /* a worker's last work description */
    __u32 worker;       /* GRAVLEN_WORKER_*; 0 for a kernel thread that is no worker */
    __u32 reserved;
};

/* The walk's output, for kernels with the open-coded task iterator (6.7 on): a map of pages,
 * records packed into each with none cut at its end, so the reader parses each page as it lies. */
#define GRAVLEN_WALK_PAGE_BYTES 4096u
#define GRAVLEN_WALK_DATA_BYTES (GRAVLEN_WALK_PAGE_BYTES - 8u)
struct gravlen_walk_page {
    __u32 used; /* bytes of records at the front of data */
    __u32 reserved;
    char data[GRAVLEN_WALK_DATA_BYTES];
};
/* Page 0: what the last walk wrote. */
struct gravlen_walk_state {
    __u32 pages;    /* pages 1 to pages hold the records */
    __u32 overflow; /* the map had no room for every task: the walk is not whole */
    __u64 tasks;
};

#endif
