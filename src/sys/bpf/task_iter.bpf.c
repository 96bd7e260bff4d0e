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

/* Everything the reader needs of one task; `group` is filled for a leader and `name` for a
 * kernel thread, as head->blocks says. */
static __always_inline void read_task(struct task_struct *task, __u64 read_ns, struct gravlen_task_head *head,
                                      struct gravlen_task_group *group, struct gravlen_task_name *name)
{
    __builtin_memset(head, 0, sizeof(*head));
    head->read_ns = read_ns;
    head->tid = task->pid;
    head->tgid = task->tgid;
    if (task->thread_pid)
        head->ppid = task->real_parent->tgid;
    head->euid = task->real_cred->euid.val;
    head->state = task_state(task);
    head->exit_state = task->exit_state;
    head->flags = task->flags;
    struct signal_struct *signal = task->signal;
    head->num_threads = signal->nr_threads;
    head->start_boottime = task->start_boottime;
    head->sum_exec_runtime = task->se.sum_exec_runtime;
    head->utime = task->utime;
    head->stime = task->stime;
    head->prev_utime = task->prev_cputime.utime;
    head->prev_stime = task->prev_cputime.stime;
    struct mm_struct *mm = task->mm;
    /* A kernel thread borrowing an address space has none of its own. */
    if (mm && !(head->flags & GRAVLEN_PF_KTHREAD)) {
        head->total_vm = mm->total_vm;
        head->mm = (__u64)(unsigned long)mm;
    }
    /* Two words read in place: no helper call per task. */
    const __u64 *comm = (const __u64 *)task->comm;
    __u64 *comm_out = (__u64 *)head->comm;
    comm_out[0] = comm[0];
    comm_out[1] = comm[1];

    if (head->tid == head->tgid) {
        head->blocks |= GRAVLEN_BLOCK_GROUP;
        group->utime = signal->utime;
        group->stime = signal->stime;
        group->sum_exec_runtime = signal->sum_sched_runtime;
        group->prev_utime = signal->prev_cputime.utime;
        group->prev_stime = signal->prev_cputime.stime;
    }
    if (head->flags & GRAVLEN_PF_KTHREAD) {
        head->blocks |= GRAVLEN_BLOCK_NAME;
        __builtin_memset(name, 0, sizeof(*name));
        read_name(task, head->flags, name);
    }
}

SEC("iter/task")
int dump_tasks(struct bpf_iter__task *ctx)
{
    struct seq_file *seq = ctx->meta->seq;
    struct task_struct *task = ctx->task;
    if (!task)
        return 0;
    struct gravlen_task_head head;
    struct gravlen_task_group group;
    struct gravlen_task_name name;
    /* The moment of this very reading: a read of the iterator can last milliseconds when the
     * reader is preempted, which would blur the window of a CPU share. */
    read_task(task, bpf_ktime_get_ns(), &head, &group, &name);
    bpf_seq_write(seq, &head, sizeof(head));
    if (head.blocks & GRAVLEN_BLOCK_GROUP)
        bpf_seq_write(seq, &group, sizeof(group));
    if (head.blocks & GRAVLEN_BLOCK_NAME)
        bpf_seq_write(seq, &name, sizeof(name));
    return 0;
}

/* The open-coded task iterator (6.7 on) walks the kernel's task list under RCU: no pid lookup,
 * no reference taken, and no copy through a seq_file per task. Declared weak, so that the
 * object still loads on an older kernel with this program left out. */
struct bpf_iter_task {
    __u64 __opaque[3];
} __attribute__((aligned(8)));
extern int bpf_iter_task_new(struct bpf_iter_task *it, struct task_struct *task, unsigned int flags) __weak __ksym;
extern struct task_struct *bpf_iter_task_next(struct bpf_iter_task *it) __weak __ksym;
extern void bpf_iter_task_destroy(struct bpf_iter_task *it) __weak __ksym;
#define BPF_TASK_ITER_ALL_THREADS 1

/* Sized by the loader; no BTF types, so that it can be. The reader maps it to read the records
 * in place. */
#define GRAVLEN_BPF_F_MMAPABLE (1U << 10)
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(map_flags, GRAVLEN_BPF_F_MMAPABLE);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, GRAVLEN_WALK_PAGE_BYTES);
    __uint(max_entries, 1);
} walk_pages SEC(".maps");

_Static_assert(sizeof(struct gravlen_task_head) % 8 == 0 && sizeof(struct gravlen_task_group) % 8 == 0 &&
                   sizeof(struct gravlen_task_name) % 8 == 0,
               "records of whole words");

#define RECORD_MAX \
    (sizeof(struct gravlen_task_head) + sizeof(struct gravlen_task_group) + sizeof(struct gravlen_task_name))

/* Run once per read, on the one task its link names: every task of the machine into the pages. */
SEC("iter/task")
int walk_tasks(struct bpf_iter__task *ctx)
{
    if (!ctx->task)
        return 0;
    __u32 key = 0;
    struct gravlen_walk_state *state = bpf_map_lookup_elem(&walk_pages, &key);
    if (!state)
        return 0;
    state->pages = 1;
    state->overflow = 0;
    state->tasks = 0;
    key = 1;
    struct gravlen_walk_page *page = bpf_map_lookup_elem(&walk_pages, &key);
    if (!page) {
        state->overflow = 1;
        return 0;
    }
    page->used = 0;

    struct gravlen_task_head head;
    struct gravlen_task_group group;
    struct gravlen_task_name name;
    struct bpf_iter_task it;
    struct task_struct *task;
    /* The clock is read once a page, some thirty tasks and a few microseconds of walk: closer than
     * a running task's own run time follows it (a scheduler tick). Read where the walk takes a new
     * page, it adds no branch for the verifier to follow through the whole of a task. */
    __u64 read_ns = bpf_ktime_get_ns();
    bpf_iter_task_new(&it, 0, BPF_TASK_ITER_ALL_THREADS);
    while ((task = bpf_iter_task_next(&it))) {
        if (task->pid == 0)
            continue; /* the boot CPU's idle task heads the list; /proc has no such task */
        read_task(task, read_ns, &head, &group, &name);
        /* The offset is read back from the page, not carried in a register: the verifier then
         * sees one unknown offset under a bound, not a new constant each time round. */
        __u64 used = page->used;
        if (used > GRAVLEN_WALK_DATA_BYTES - RECORD_MAX) {
            key = state->pages + 1;
            page = bpf_map_lookup_elem(&walk_pages, &key);
            if (!page) {
                state->overflow = 1;
                break;
            }
            state->pages = key;
            page->used = 0;
            used = 0;
            read_ns = bpf_ktime_get_ns();
            head.read_ns = read_ns;
        }
        /* Every record's size is a multiple of 8: whole words, stored as such. */
        *(struct gravlen_task_head *)(page->data + used) = head;
        used += sizeof(head);
        if (head.blocks & GRAVLEN_BLOCK_GROUP) {
            *(struct gravlen_task_group *)(page->data + used) = group;
            used += sizeof(group);
        }
        if (head.blocks & GRAVLEN_BLOCK_NAME) {
            *(struct gravlen_task_name *)(page->data + used) = name;
            used += sizeof(name);
        }
        page->used = (__u32)used;
        state->tasks++;
    }
    bpf_iter_task_destroy(&it);
    return 0;
}
