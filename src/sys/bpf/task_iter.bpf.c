/* One pass over every task of the machine: a fixed record per task, so the reader needs no text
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

SEC("iter/task")
int dump_tasks(struct bpf_iter__task *ctx)
{
    struct seq_file *seq = ctx->meta->seq;
    struct task_struct *task = ctx->task;
    if (!task)
        return 0;

    struct gravlen_task_head head;
    __builtin_memset(&head, 0, sizeof(head));
    /* The moment of this very reading: a read of the iterator can last milliseconds when the
     * reader is preempted, which would blur the window of a CPU share. */
    head.read_ns = bpf_ktime_get_ns();
    head.tid = task->pid;
    head.tgid = task->tgid;
    if (task->thread_pid)
        head.ppid = task->real_parent->tgid;
    head.euid = task->real_cred->euid.val;
    head.state = task_state(task);
    head.exit_state = task->exit_state;
    head.flags = task->flags;
    struct signal_struct *signal = task->signal;
    head.num_threads = signal->nr_threads;
    head.start_boottime = task->start_boottime;
    head.sum_exec_runtime = task->se.sum_exec_runtime;
    head.utime = task->utime;
    head.stime = task->stime;
    head.prev_utime = task->prev_cputime.utime;
    head.prev_stime = task->prev_cputime.stime;
    struct mm_struct *mm = task->mm;
    /* A kernel thread borrowing an address space has none of its own. */
    if (mm && !(head.flags & GRAVLEN_PF_KTHREAD)) {
        head.total_vm = mm->total_vm;
        head.mm = (__u64)(unsigned long)mm;
    }
    bpf_probe_read_kernel(head.comm, sizeof(head.comm), &task->comm);

    struct gravlen_task_group group;
    if (head.tid == head.tgid) {
        head.blocks |= GRAVLEN_BLOCK_GROUP;
        group.utime = signal->utime;
        group.stime = signal->stime;
        group.sum_exec_runtime = signal->sum_sched_runtime;
        group.prev_utime = signal->prev_cputime.utime;
        group.prev_stime = signal->prev_cputime.stime;
    }
    struct gravlen_task_name name;
    if (head.flags & GRAVLEN_PF_KTHREAD) {
        head.blocks |= GRAVLEN_BLOCK_NAME;
        __builtin_memset(&name, 0, sizeof(name));
        read_name(task, head.flags, &name);
    }

    bpf_seq_write(seq, &head, sizeof(head));
    if (head.blocks & GRAVLEN_BLOCK_GROUP)
        bpf_seq_write(seq, &group, sizeof(group));
    if (head.blocks & GRAVLEN_BLOCK_NAME)
        bpf_seq_write(seq, &name, sizeof(name));
    return 0;
}
