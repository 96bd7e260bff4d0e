// The task reader's parsers: /proc/<pid>/stat, status and cmdline hold whatever a process chose
// to call itself. Raw bytes go to the parsers; records built from the input must read back as
// built; and some inputs run the whole reader over a small proc tree made of them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/number.hpp"
#include "base/utf8.hpp"
#include "harness.hpp"
#include "temp_dir.hpp"
#include "sys/tasks.hpp"
#include "sys/text.hpp"

namespace fs = std::filesystem;

namespace {

void check_text_helpers(std::string_view text) {
    std::string clean = base::sanitize_utf8(text, base::Utf8Repair::MaximalRun);
    FUZZ_CHECK(fuzz_valid_utf8(clean));
    FUZZ_CHECK(base::is_valid_utf8(text) == fuzz_valid_utf8(text));
    FUZZ_CHECK((clean == text) == fuzz_valid_utf8(text));
    FUZZ_CHECK(base::sanitize_utf8(clean, base::Utf8Repair::MaximalRun) == clean);

    std::string_view rest = text;
    if (auto v = base::take_u64(rest)) {
        size_t used = text.size() - rest.size();
        FUZZ_CHECK(used > 0 && std::to_string(*v).size() <= used);
        FUZZ_CHECK(base::parse_u64(text.substr(0, used)) == v);
    } else {
        FUZZ_CHECK(rest.size() == text.size());
    }
}

void check_stat(std::string_view text) {
    auto st = sys::parse_stat(text);
    if (!st) return;
    // The command lies between the first "(" and the last ")".
    size_t open = text.find(" (");
    FUZZ_CHECK(open != std::string_view::npos && open > 0);
    FUZZ_CHECK(base::parse_u64(text.substr(0, open)) == st->pid);
    FUZZ_CHECK(st->comm.data() == text.data() + open + 2);
    size_t close = open + 2 + st->comm.size();
    FUZZ_CHECK(close < text.size() && text[close] == ')');
    FUZZ_CHECK(text.find(')', close + 1) == std::string_view::npos);
}

void check_cmdline(std::string_view text) {
    auto joined = sys::join_cmdline(text);
    // The trailing run of NULs is padding; what is left is the arguments.
    std::string_view body = text.substr(0, text.find_last_not_of('\0') + 1);
    FUZZ_CHECK(joined.has_value() == !body.empty());
    if (!joined) return;
    FUZZ_CHECK(fuzz_valid_utf8(*joined));
    FUZZ_CHECK(joined->find('\0') == std::string::npos);
    // As many separators as arguments less one, each where its NUL was when nothing needed repair.
    if (fuzz_valid_utf8(body)) {
        std::string expect(body);
        std::replace(expect.begin(), expect.end(), '\0', ' ');
        FUZZ_CHECK(*joined == expect);
    }
}

void check_status(std::string_view text) {
    auto uid = sys::parse_status_euid(text);
    if (uid) FUZZ_CHECK(text.starts_with("Uid:") || text.find("\nUid:") != std::string_view::npos);
}

uint64_t take_u64(FuzzInput& in) {
    uint64_t v = 0;
    uint8_t n = in.byte() % 9;
    for (uint8_t i = 0; i < n; ++i) v = (v << 8) | in.byte();
    return v;
}

// A record as the kernel writes it, with the chosen command and figures; must read back whole.
void check_built_stat(FuzzInput& in) {
    sys::StatLine want;
    want.pid = static_cast<uint32_t>(take_u64(in));
    std::string_view comm = in.take(in.byte() % 40);
    want.comm = comm;
    want.state = "RSDZTtXIWP"[in.byte() % 10];
    want.ppid = take_u64(in) & 0xFFFFFFFF;
    want.utime = take_u64(in);
    want.stime = take_u64(in);
    want.num_threads = take_u64(in);
    want.starttime = take_u64(in);
    want.vsize = take_u64(in);
    want.rss = take_u64(in);
    std::string rec = std::to_string(want.pid) + " (" + std::string(comm) + ") " + want.state;
    for (int field = 4; field <= 52; ++field) {
        uint64_t v = field == 4 ? want.ppid : field == 14 ? want.utime : field == 15 ? want.stime
                   : field == 20 ? want.num_threads : field == 22 ? want.starttime : field == 23 ? want.vsize
                   : field == 24 ? want.rss : 0;
        // Priority and nice are signed; other unused fields are plain numbers. (append, not
        // " " + string, which g++ 12 at -O3 wrongly warns of as an overlapping copy.)
        if (field == 18 || field == 19) {
            rec.append(" -").append(std::to_string(in.byte() % 40));
        } else if (field == 4 || (field >= 14 && field <= 24)) {
            rec.append(" ").append(std::to_string(v));
        } else {
            rec.append(" ").append(std::to_string(in.byte()));
        }
    }
    rec += "\n";
    auto got = sys::parse_stat(rec);
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(got->pid == want.pid && got->comm == comm && got->state == want.state);
    FUZZ_CHECK(got->ppid == want.ppid && got->utime == want.utime && got->stime == want.stime);
    FUZZ_CHECK(got->num_threads == want.num_threads && got->starttime == want.starttime);
    FUZZ_CHECK(got->vsize == want.vsize && got->rss == want.rss);
}

// The reader over <tmp>/proc/<pid>/{stat,status,cmdline}, read twice with the stat record
// replaced in between (a kept descriptor sees the new one).
void check_reader(std::string_view stat1, std::string_view stat2, std::string_view status,
                  std::string_view cmdline, uint64_t uptime) {
    TempRoot tmp;
    if (!tmp) return;
    auto parsed = sys::parse_stat(stat1);
    uint32_t pid = parsed && parsed->pid ? parsed->pid : 1;
    fs::path dir = fs::path("proc") / std::to_string(pid);
    tmp.write(dir / "stat", stat1);
    tmp.write(dir / "status", status);
    tmp.write(dir / "cmdline", cmdline);
    tmp.write(dir / "task" / std::to_string(pid) / "stat", stat1);
    {
        sys::TaskReader reader({.root = tmp.path().string(), .clk_tck = 100, .page_size = 4096});
        auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        for (int pass = 0; pass < 2; ++pass) {
            const auto& entries = reader.read(uptime, t0 + std::chrono::seconds(pass));
            FUZZ_CHECK(entries.size() <= 1);
            for (const auto& e : entries) {
                FUZZ_CHECK(e.pid == pid && !e.is_thread);
                FUZZ_CHECK(e.identity != nullptr);
                FUZZ_CHECK(fuzz_valid_utf8(e.name));
                if (e.identity->command) FUZZ_CHECK(fuzz_valid_utf8(*e.identity->command));
                FUZZ_CHECK(std::isfinite(e.cpu) && e.cpu >= 0.0f);
                FUZZ_CHECK(e.run_time <= uptime);
            }
            tmp.write(dir / "stat", stat2);
        }
    }
}

}  // namespace

void fuzz_proc_stat(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    uint8_t mode = in.byte();
    std::string_view stat = in.take(in.u16() % 4096);
    std::string_view status = in.take(in.u16() % 4096);
    std::string_view cmdline = in.take(in.u16() % 4096);
    for (auto piece : {stat, status, cmdline}) {
        check_text_helpers(piece);
        check_stat(piece);
        check_status(piece);
        check_cmdline(piece);
    }
    if (mode & 1) check_built_stat(in);
    if (mode & 2) check_reader(stat, in.take(in.u16() % 4096), status, cmdline, take_u64(in));
}
