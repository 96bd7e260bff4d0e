#include "sys/proc_records.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "base/number.hpp"
#include "sys/text.hpp"

namespace sys {
namespace {

// The last field of a stat record that the reader needs (rss).
constexpr int LAST_STAT_FIELD = 24;

}  // namespace

std::optional<StatLine> parse_stat(std::string_view text) {
    StatLine line;
    auto pid = base::take_u64(text);
    if (!pid || *pid > UINT32_MAX || !text.starts_with(" (")) return std::nullopt;
    line.pid = static_cast<uint32_t>(*pid);
    // The command ends at the last ')'. Nothing after it can hold one, so searching forward with
    // memchr finds it: much cheaper than stepping back byte by byte over the whole record.
    std::size_t close = std::string_view::npos;
    for (std::size_t from = 2; from < text.size();) {
        const void* hit = std::memchr(text.data() + from, ')', text.size() - from);
        if (!hit) break;
        close = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        from = close + 1;
    }
    if (close == std::string_view::npos) return std::nullopt;
    line.comm = text.substr(2, close - 2);
    std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\n') {
        line.state = rest.front();
        auto end = rest.find(' ');
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // Fields 4 to 24 of the record, scanned by hand: this runs once per task per refresh. The
    // fields not needed may be negative and are skipped unread.
    const char* p = rest.data();
    const char* const stop = p + rest.size();
    for (int field = 4; field <= LAST_STAT_FIELD; ++field) {
        if (p == stop || *p != ' ') return std::nullopt;
        ++p;
        const char* token = p;
        uint64_t* target = nullptr;
        switch (field) {
            case 4: target = &line.ppid; break;
            case 14: target = &line.utime; break;
            case 15: target = &line.stime; break;
            case 20: target = &line.num_threads; break;
            case 22: target = &line.starttime; break;
            case 23: target = &line.vsize; break;
            case 24: target = &line.rss; break;
            default: break;
        }
        if (target) {
            std::string_view digits(p, static_cast<std::size_t>(stop - p));
            auto value = base::take_u64(digits);
            if (!value) return std::nullopt;
            *target = *value;
            p = digits.data();
        } else {
            while (p != stop && *p != ' ' && *p != '\n') ++p;
        }
        if (p == token || (p != stop && *p != ' ' && *p != '\n')) return std::nullopt;
    }
    return line;
}

std::optional<StatmLine> parse_statm(std::string_view text) {
    StatmLine line;
    auto size = base::take_u64(text);
    if (!size || !text.starts_with(' ')) return std::nullopt;
    text.remove_prefix(1);
    auto resident = base::take_u64(text);
    if (!resident || (!text.empty() && text.front() != ' ' && text.front() != '\n')) return std::nullopt;
    line.size = *size;
    line.resident = *resident;
    return line;
}

std::optional<std::string> join_cmdline(std::string_view text) {
    // A process that set its title over its argument area leaves the rest of it as NULs: the
    // whole trailing run is padding, not empty arguments.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // NUL is a whole character, so repairing the text as one piece repairs each argument alone.
    std::string joined = base::sanitize_utf8(text, base::Utf8Repair::MaximalRun);
    std::replace(joined.begin(), joined.end(), '\0', ' ');
    return joined;
}

std::optional<uint32_t> parse_status_number(std::string_view text, std::string_view key, std::size_t position) {
    std::size_t at = 0;
    for (;; ++at) {
        at = text.find(key, at);
        if (at == std::string_view::npos) return std::nullopt;
        if ((at == 0 || text[at - 1] == '\n') && text.substr(at + key.size()).starts_with(':')) break;
    }
    std::string_view rest = text.substr(at + key.size() + 1);
    auto skip_blanks = [&] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    skip_blanks();
    for (; position > 0; --position) {
        if (!base::take_u64(rest)) return std::nullopt;
        skip_blanks();
    }
    auto value = base::take_u64(rest);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<uint64_t> parse_schedstat(std::string_view text) {
    auto ns = base::take_u64(text);
    if (!ns || (!text.empty() && text.front() != ' ' && text.front() != '\n')) return std::nullopt;
    return ns;
}

}  // namespace sys
