#include "metrics/collector.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <fmt/format.h>
#include <sys/resource.h>
#include <utility>

#include "base/utf8.hpp"
#include "metrics/build_proc_row.hpp"
#include "metrics/gpu.hpp"
#include "metrics/network.hpp"
#include "sys/cpu.hpp"
#include "sys/host.hpp"
#include "sys/memory.hpp"
#include "sys/mounts.hpp"
#include "sys/tasks.hpp"
#include "sys/text.hpp"
#include "sys/users.hpp"

namespace metrics {

namespace {

using Clock = std::chrono::steady_clock;

// The task reader keeps one descriptor per task, so it wants as many as the system allows.
void raise_open_file_limit() {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void ensure_open_file_limit() {
    raise_open_file_limit();
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= MIN_OPEN_FILES)
        return;
    throw std::runtime_error(fmt::format("the open-file limit is {} (ulimit -n); gravlen needs at least {}",
                                         limit.rlim_cur, MIN_OPEN_FILES));
}

namespace {

// Room for the next refresh's rows: a few more than the last count, since a row list that
// outgrows its room is copied into one twice as large, and for that moment both are held.
std::size_t room_for(std::size_t rows) { return rows + rows / 16; }

// How long start-up waits for the users' names; a name that comes later shows a refresh later.
constexpr std::chrono::milliseconds USER_NAMES_LIMIT{50};
// The first refresh compares with readings at least this old. The CPU counters move in ticks of
// 10 ms per CPU, and a process's run clock, read from outside, lags by up to a scheduler tick (4 ms
// at 250 Hz) while one of its threads is on a CPU: over this window a core's figure is within a
// tick of the truth (a few points for the total) and a busy process's within 5 %, while the first
// frame still comes in well under 150 ms.
constexpr std::chrono::milliseconds FIRST_WINDOW{100};

sys::TaskReader make_task_reader(const std::string& root) {
    raise_open_file_limit();
    return sys::TaskReader(sys::TaskReaderOptions{.root = root});
}

}  // namespace

struct SystemCollector::Impl {
    std::string root;
    sys::MemInfo memory;
    sys::CpuMeter cpus;
    sys::TaskReader tasks;
    InterfaceTable interfaces;
    sys::SpaceReader space;
    std::vector<sys::Disk> disks;
    sys::UserTable users;
    std::string host;
    const uint32_t pid_max = sys::read_pid_max(root);  // read once, at start-up
    Clock::time_point previous;
    std::size_t expected_procs = 0;  // the rows' room at the next refresh: the last count and a little
    std::optional<Clock::time_point> baseline_at;  // until the first refresh

    explicit Impl(std::string root_dir)
        : root(std::move(root_dir)),
          memory(sys::read_meminfo(root)),
          cpus(root),
          tasks(make_task_reader(root)),
          interfaces(root) {
        cpus.refresh();
        baseline_at = Clock::now();
        memory = sys::read_meminfo(root);
        users.reload(root);
        // The baseline for the first refresh's per-task CPU figures; it also asks for the names of
        // the users seen, so that the first frame can show them.
        tasks.read_each(sys::read_uptime_secs(root), Clock::now(), [this](const sys::TaskEntry& e) {
            ++expected_procs;
            if (e.uid) users.find(*e.uid);
        });
        expected_procs = room_for(expected_procs);
        interfaces.refresh();
        disks = sys::list_disks(root, space);
        users.wait(USER_NAMES_LIMIT);
        host = sys::read_hostname(root).value_or("unknown-host");
        previous = Clock::now();
    }

    RefreshResult refresh() {
        if (baseline_at) std::this_thread::sleep_until(*std::exchange(baseline_at, std::nullopt) + FIRST_WINDOW);
        sys::CpuUsage cpu = cpus.refresh();
        memory = sys::read_meminfo(root);
        uint64_t uptime = sys::read_uptime_secs(root);
        // Rows are made as the reader goes, so no list of raw entries is held beside them; the
        // user table they are named from is therefore reloaded first.
        users.reload(root);
        std::vector<ProcRow> procs;
        procs.reserve(expected_procs);
        RowMaker rows(users);
        tasks.read_each(uptime, Clock::now(), [&](const sys::TaskEntry& e) { rows.fill(procs.emplace_back(), e); });
        expected_procs = room_for(procs.size());
        interfaces.refresh();
        sys::refresh_disk_space(root, disks, space);

        Clock::time_point now = Clock::now();
        Duration elapsed = now > previous ? Duration::from_chrono(now - previous) : Duration{};
        previous = Clock::now();

        RefreshResult result;
        result.elapsed = elapsed;
        Snapshot& s = result.snapshot;
        s.cpu_total = cpu.total;
        s.cpu_per_core = std::move(cpu.per_cpu);
        s.mem_total = memory.total;
        s.mem_used = memory.total > memory.available ? memory.total - memory.available : 0;
        s.swap_total = memory.swap_total;
        s.swap_used = memory.swap_total > memory.swap_free ? memory.swap_total - memory.swap_free : 0;
        s.disks.reserve(disks.size());
        for (const auto& disk : disks) {
            s.disks.push_back({base::sanitize_utf8(disk.mount_point, base::Utf8Repair::MaximalRun), base::sanitize_utf8(disk.fs_type, base::Utf8Repair::MaximalRun), disk.total,
                               disk.total > disk.available ? disk.total - disk.available : 0});
        }
        s.procs = std::move(procs);
        s.proc_count = s.procs.size();
        s.net_rx_total = interfaces.rx_total();
        s.net_tx_total = interfaces.tx_total();
        s.net_ifaces = interfaces.names();
        s.load_avg = sys::read_load_avg(root);
        s.gpus = probe_gpus(root);
        s.host = host;
        s.pid_max = pid_max;
        s.uptime_secs = uptime;
        return result;
    }
};

SystemCollector::SystemCollector(CollectorOptions options) : impl_(std::make_unique<Impl>(std::move(options.root))) {}
SystemCollector::~SystemCollector() = default;
SystemCollector::SystemCollector(SystemCollector&&) noexcept = default;
SystemCollector& SystemCollector::operator=(SystemCollector&&) noexcept = default;

RefreshResult SystemCollector::refresh() { return impl_->refresh(); }

void SystemCollector::watch(uint32_t id) { impl_->tasks.watch(id); }

}  // namespace metrics
