/* EXPERIMENT (changed tasks only). One pass over every task of the machine: a fixed record per task, so the reader needs no text
 * of /proc for the figures the process table shows. Fields are read in place through the
 * kernel's types (a fault reads zero); what the kernel lays out differently by version is picked
 * with field checks, resolved when the program loads. */
#include "kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "task_record.h"

char LICENSE[] SEC("license") = "GPL";

static __always_inline __u32 task_state(struct task_struct *task)
{
    if (bpf_core_field_exists(task->__state))
        return task->__state;
    struct task_struct___pre_5_14 *old = (void *)task;
    return (__u32)BPF_CORE_READ(old, state);
}

/* A kernel thread's struct kthread: worker_private from 5.17, set_child_tid before. */
static __always_inline struct kthread *task_kthread(struct task_struct *task)
{
    if (bpf_core_field_exists(task->worker_private))
        return (struct kthread *)BPF_CORE_READ(task, worker_private);
    return (struct kthread *)BPF_CORE_READ(task, set_child_tid);
}

static __always_inline void read_name(struct task_struct *task, __u32 flags, struct gravlen_task_name *name)
{
    struct kthread *kthread = task_kthread(task);
    if (!kthread)
        return;
    if (bpf_core_field_exists(kthread->full_name)) {
        const char *full = BPF_CORE_READ(kthread, full_name);
        if (full)
            bpf_probe_read_kernel_str(name->full_name, sizeof(name->full_name), full);
    }
    if (!(flags & GRAVLEN_PF_WQ_WORKER))
        return;
    struct worker *worker = (struct worker *)BPF_CORE_READ(kthread, data);
    if (!worker)
        return;
    if (BPF_CORE_READ(worker, pool))
        name->worker |= GRAVLEN_WORKER_ATTACHED;
    if (BPF_CORE_READ(worker, current_work))
        name->worker |= GRAVLEN_WORKER_BUSY;
    bpf_probe_read_kernel_str(name->desc, sizeof(name->desc), &worker->desc);
}


/* What a task showed last time: a task whose figures that can move did not move gets a short record. */
/* uapi values */
#define BPF_MAP_TYPE_TASK_STORAGE 29
#define BPF_F_NO_PREALLOC 1
#define BPF_LOCAL_STORAGE_GET_F_CREATE 1

struct last_seen {
    __u64 sum_exec_runtime;
    __u64 group_sum;
    __u64 total_vm;
    __u32 state;
    __u32 ppid;
    __u32 num_threads;
    __u32 seen;
};

struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct last_seen);
} last SEC(".maps");

volatile __u32 pass_number;

struct gravlen_task_short {
    __u32 tid;
    __u32 tgid;
    __u32 marker; /* 0xffffffff where a head has its ppid */
};

SEC("iter/task")
int dump_changed_tasks(struct bpf_iter__task *ctx)
{
    struct seq_file *seq = ctx->meta->seq;
    struct task_struct *task = ctx->task;
    if (!task)
        return 0;

    /* The fields that can move first: a task none of whose moved gets a short record. */
    __u32 tid = task->pid;
    __u32 tgid = task->tgid;
    __u32 ppid = task->thread_pid ? task->real_parent->tgid : 0;
    __u32 state = task_state(task) | task->exit_state;
    __u32 flags = task->flags;
    struct signal_struct *signal = task->signal;
    __u32 num_threads = signal->nr_threads;
    __u64 sum = task->se.sum_exec_runtime;
    struct mm_struct *mm = task->mm;
    __u64 total_vm = (mm && !(flags & GRAVLEN_PF_KTHREAD)) ? mm->total_vm : 0;
    __u64 group_sum = tid == tgid ? signal->sum_sched_runtime : 0;
    struct last_seen *l = bpf_task_storage_get(&last, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    bool turn = ((tid + pass_number) & 7) == 0;
    if (l) {
        if (!turn && l->seen && l->sum_exec_runtime == sum && l->state == state && l->ppid == ppid &&
            l->num_threads == num_threads && l->group_sum == group_sum && l->total_vm == total_vm) {
            struct gravlen_task_short s = {tid, tgid, 0xffffffffu};
            bpf_seq_write(seq, &s, sizeof(s));
            return 0;
        }
        l->seen = 1;
        l->sum_exec_runtime = sum;
        l->state = state;
        l->ppid = ppid;
        l->num_threads = num_threads;
        l->group_sum = group_sum;
        l->total_vm = total_vm;
    }

    struct gravlen_task_head head;
    __builtin_memset(&head, 0, sizeof(head));
    head.tid = tid;
    head.tgid = tgid;
    head.ppid = ppid;
    head.euid = task->real_cred->euid.val;
    head.state = task_state(task);
    head.exit_state = task->exit_state;
    head.flags = flags;
    head.num_threads = num_threads;
    head.start_boottime = task->start_boottime;
    head.sum_exec_runtime = sum;
    head.utime = task->utime;
    head.stime = task->stime;
    head.prev_utime = task->prev_cputime.utime;
    head.prev_stime = task->prev_cputime.stime;
    if (total_vm || (mm && !(flags & GRAVLEN_PF_KTHREAD))) {
        head.total_vm = total_vm;
        head.mm = (__u64)(unsigned long)mm;
    }
    bpf_probe_read_kernel(head.comm, sizeof(head.comm), &task->comm);

    struct gravlen_task_group group;
    if (tid == tgid) {
        head.blocks |= GRAVLEN_BLOCK_GROUP;
        group.utime = signal->utime;
        group.stime = signal->stime;
        group.sum_exec_runtime = signal->sum_sched_runtime;
        group.prev_utime = signal->prev_cputime.utime;
        group.prev_stime = signal->prev_cputime.stime;
    }
    struct gravlen_task_name name;
    if (flags & GRAVLEN_PF_KTHREAD) {
        head.blocks |= GRAVLEN_BLOCK_NAME;
        __builtin_memset(&name, 0, sizeof(name));
        read_name(task, flags, &name);
    }

    bpf_seq_write(seq, &head, sizeof(head));
    if (head.blocks & GRAVLEN_BLOCK_GROUP)
        bpf_seq_write(seq, &group, sizeof(group));
    if (head.blocks & GRAVLEN_BLOCK_NAME)
        bpf_seq_write(seq, &name, sizeof(name));
    return 0;
}
