/* The kernel's types as far as the task pass reads them: only the fields it uses, each looked up
 * by name in the running kernel's BTF when the program loads (preserve_access_index), so their
 * order and offsets here do not matter and no header of the build machine's kernel is needed. */
#ifndef GRAVLEN_KERNEL_TYPES_H
#define GRAVLEN_KERNEL_TYPES_H

typedef unsigned char __u8;
typedef signed char __s8;
typedef unsigned short __u16;
typedef short __s16;
typedef unsigned int __u32;
typedef int __s32;
typedef unsigned long long __u64;
typedef long long __s64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;
typedef _Bool bool;
enum { false = 0, true = 1 };

/* The one map type the pass uses, from the kernel's stable interface (linux/bpf.h). */
enum { BPF_MAP_TYPE_ARRAY = 2 };

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

struct seq_file;

/* The iterator's context. */
struct bpf_iter_meta {
    struct seq_file *seq;
    __u64 session_id;
    __u64 seq_num;
};
struct bpf_iter__task {
    struct bpf_iter_meta *meta;
    struct task_struct *task;
};

struct prev_cputime {
    __u64 utime;
    __u64 stime;
};

struct sched_entity {
    __u64 sum_exec_runtime;
};

typedef struct {
    __u32 val;
} kuid_t;

struct cred {
    kuid_t euid;
};

struct signal_struct {
    int nr_threads;
    __u64 utime;
    __u64 stime;
    struct prev_cputime prev_cputime;
    unsigned long long sum_sched_runtime;
};

struct mm_struct {
    unsigned long total_vm;
};

struct pid;

struct task_struct {
    unsigned int __state;
    unsigned int flags;
    struct sched_entity se;
    struct mm_struct *mm;
    int exit_state;
    int pid;
    int tgid;
    struct task_struct *real_parent;
    struct pid *thread_pid;
    int *set_child_tid;
    void *worker_private;
    __u64 utime;
    __u64 stime;
    struct prev_cputime prev_cputime;
    __u64 start_boottime;
    const struct cred *real_cred;
    char comm[16];
    struct signal_struct *signal;
};

/* Before 5.14 the state was a long named state. */
struct task_struct___pre_5_14 {
    long state;
};

/* What a kernel thread carries beside its task: its name when longer than comm (5.17 on), and
 * for a workqueue worker its struct worker. */
struct kthread {
    void *data;
    char *full_name;
};

struct worker_pool;
struct work_struct;

struct worker {
    struct work_struct *current_work;
    struct worker_pool *pool;
    char desc[32];
};

#pragma clang attribute pop

#endif
