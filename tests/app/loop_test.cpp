/*
 * Runs run_loop in a scripted world, then checks initial_state and apply_refresh on their own.
 * ScriptedPorts supplies the clock, input, metrics and screen: each wait takes the next Wake and
 * moves the fake time on, so seconds of run time pass at once. Its log holds the order and time of
 * refreshes and draws, which the loop tests compare whole. Each script ends with q, since the loop
 * stops only when told to quit.
 */
#include "loop.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace metrics;
using namespace app;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using tui::KeyCode;
using tui::KeyEvent;
using tui::KeyKind;

namespace {

// One wake-up of the input wait: an event after `after`, or a timeout after the full wait.
struct Wake {
    std::optional<tui::Event> event;
    std::chrono::milliseconds after = INPUT_WAIT;
};

Wake timeout() { return {}; }
Wake press(char32_t c, std::chrono::milliseconds after = 10ms) { return {KeyEvent::character(c), after}; }
Wake with_kind(char32_t c, KeyKind kind, std::chrono::milliseconds after) {
    KeyEvent k = KeyEvent::character(c);
    k.kind = kind;
    return {k, after};
}
// Each timeout lasts 50 ms, so timeouts(19) stands for 950 ms.
std::vector<Wake> timeouts(int n) { return std::vector<Wake>(n, timeout()); }

// Fake time and keys; records every draw and refresh with the fake time in milliseconds.
class ScriptedPorts final : public LoopPorts {
public:
    // Joins the parts into one queue, in order, so a test can mix runs of timeouts with single
    // keys.
    explicit ScriptedPorts(std::vector<std::vector<Wake>> parts) {
        for (auto& part : parts)
            for (auto& w : part) script_.push_back(std::move(w));
    }

    // Time moves only in wait_event and refresh, so drawing costs none.
    LoopClock::time_point now() override { return t_; }
    std::optional<tui::Event> wait_event(std::chrono::milliseconds timeout) override {
        EXPECT_EQ(timeout, 50ms);
        // The test is already marked as failed here; returning q ends a loop that would otherwise
        // never stop.
        if (script_.empty()) {
            ADD_FAILURE() << "the loop outlived its script";
            return KeyEvent::character('q');
        }
        Wake w = std::move(script_.front());
        script_.pop_front();
        // The clock moves before the event is handed over, so the loop sees a key at the time it
        // arrives.
        t_ += w.after;
        return w.event;
    }
    RefreshResult refresh() override {
        log.push_back("refresh@" + ms());
        ++refreshes_;
        RefreshResult r;
        r.snapshot.net_rx_total = 1000 * refreshes_;
        // Fixed at one second whatever the fake clock says, so totals that grow by 1000 mean a
        // rate of 1000 a second.
        r.elapsed = Duration::from_ms(1000);
        // Added after the log entry, so the entry shows when the refresh began and the next draw
        // shows when it ended.
        t_ += refresh_cost;
        return r;
    }
    void draw(const AppState& state) override {
        log.push_back("draw@" + ms());
        last_drawn_interval = state.interval;
    }
    // Reports a loss once and clears it, so one loss leads to one redraw.
    bool take_screen_lost() override { return std::exchange(screen_lost, false); }
    void invalidate() override { log.push_back("invalidate"); }

    bool script_done() const { return script_.empty(); }

    std::vector<std::string> log;
    std::chrono::milliseconds refresh_cost{0};
    bool screen_lost = false;
    Duration last_drawn_interval;

private:
    std::string ms() const { return std::to_string((t_ - LoopClock::time_point{}) / 1ms); }

    std::deque<Wake> script_;
    LoopClock::time_point t_{};
    uint64_t refreshes_ = 0;
};

// Time zero is both the last refresh passed in and the first reading of the fake clock, so the
// default interval makes the first refresh due at 1000 ms.
void run(ScriptedPorts& ports, AppState& state) {
    run_loop(state, ports, LoopClock::time_point{});
    EXPECT_TRUE(ports.script_done()) << "quit came before the end of the script";
}

}  // namespace

TEST(MainLoop, IdleWakeUpsDrawNothingAndQuitEndsTheLoop) {
    AppState state;
    ScriptedPorts ports({timeouts(19), {press('q')}});  // 950 ms: not yet due
    run(ports, state);
    EXPECT_THAT(ports.log, ElementsAre("draw@0"));
}

// Twenty waits reach 1000 ms. The refresh takes 30, so the next is due at 2030, which another
// twenty waits reach exactly; the last five stay short of a third.
TEST(MainLoop, RefreshesAtTheFirstCheckPastTheIntervalAndDrawsOnce) {
    AppState state;
    ScriptedPorts ports({timeouts(45), {press('q')}});
    ports.refresh_cost = 30ms;  // the next period is measured from the end of the refresh
    run(ports, state);
    EXPECT_THAT(ports.log, ElementsAre("draw@0", "refresh@1000", "draw@1030", "refresh@2030", "draw@2060"));
    EXPECT_EQ(state.snapshot.net_rx_total, 2000u);
    EXPECT_GT(state.rx_rate, 0.0);  // the second refresh has a previous total to compare with
}

TEST(MainLoop, HandledKeysDrawOnceAndIgnoredKeysNotAtAll) {
    AppState state;
    ScriptedPorts ports({{press('d'), press('x'), press('Q'), press('f'), press('q')}});
    run(ports, state);
    EXPECT_THAT(ports.log, ElementsAre("draw@0", "draw@10", "draw@40"));
    EXPECT_TRUE(state.show_details);
    EXPECT_TRUE(state.show_all_fs);
}

// The 60 waits take the time from 10 to 3010 ms with no refresh, and d is drawn at 3020. Ten more
// waits and the second space give 3530.
TEST(MainLoop, PausedSuspendsRefreshesButKeysStillDraw) {
    AppState state;
    ScriptedPorts ports({{press(' ')}, timeouts(60), {press('d')}, timeouts(10), {press(' ')}, {press('q')}});
    run(ports, state);
    // Un-pausing long after the interval refreshes at once, and that refresh shares the key's frame.
    EXPECT_THAT(ports.log, ElementsAre("draw@0", "draw@10", "draw@3020", "refresh@3530", "draw@3530"));
}

TEST(MainLoop, LoweringTheIntervalBelowTheTimePassedRefreshesRightAfterTheKey) {
    AppState state;
    ScriptedPorts ports({timeouts(18), {press('-')}, {press('q')}});  // '-' at 910 ms: 800 ms now due
    run(ports, state);
    EXPECT_THAT(ports.log, ElementsAre("draw@0", "refresh@910", "draw@910"));
    EXPECT_EQ(ports.last_drawn_interval, Duration::from_ms(800));
}

// The refresh is due at 1000 ms, but the held keys fill 950 to 1350 without a deadline check, so
// it waits for the timeout at 1400. Releasing q does not quit.
TEST(MainLoop, RepeatAndReleaseEventsNeitherDrawNorCheckTheDeadline) {
    AppState state;
    std::vector<Wake> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(with_kind('d', KeyKind::Repeat, 20ms));
        held.push_back(with_kind('q', KeyKind::Release, 20ms));
    }
    // 950 ms of idle, then 400 ms of repeats past the deadline, then one timeout.
    ScriptedPorts ports({timeouts(19), held, {timeout()}, {press('q')}});
    run(ports, state);
    EXPECT_THAT(ports.log, ElementsAre("draw@0", "refresh@1400", "draw@1400"));
    EXPECT_FALSE(state.show_details);
}

TEST(MainLoop, ResizeAloneDoesNotDraw) {
    AppState state;
    ScriptedPorts ports({{Wake{tui::ResizeEvent{80, 24}, 10ms}}, timeouts(3), {press('q')}});
    run(ports, state);
    EXPECT_THAT(ports.log, ElementsAre("draw@0"));
}

TEST(MainLoop, ALostScreenIsRedrawnWhole) {
    AppState state;
    ScriptedPorts ports({timeouts(2), {press('q')}});
    ports.screen_lost = true;
    run(ports, state);
    EXPECT_THAT(ports.log, ElementsAre("invalidate", "draw@0"));
}

// The last refresh lies 10 s ahead of the clock, so the time passed is negative and must count as
// zero rather than make a refresh due. run cannot be used, as it passes time zero.
TEST(MainLoop, AClockBeforeTheLastRefreshCountsAsNoTimePassed) {
    AppState state;
    ScriptedPorts ports({timeouts(2), {press('q')}});
    run_loop(state, ports, LoopClock::time_point{} + 10s);  // the fake clock reads 0 to 100 ms
    EXPECT_THAT(ports.log, ElementsAre("draw@0"));
}

TEST(StartUp, InitialStateTakesTheExactIntervalAndOrdersByCpu) {
    Snapshot first;
    for (auto [pid, cpu] : {std::pair{3u, 1.0f}, {1u, 9.0f}, {2u, 5.0f}}) {
        ProcRow row;
        row.pid = pid;
        row.cpu = cpu;
        first.procs.push_back(row);
    }
    // 1150 ms becomes 1 s and 150,000,000 ns, and CPU descending turns PIDs 3, 1, 2 into 1, 2, 3.
    const AppState state = initial_state(Config{1150}, first);
    EXPECT_EQ(state.interval, (Duration{1, 150'000'000}));
    ASSERT_EQ(state.snapshot.procs.size(), 3u);
    EXPECT_EQ(state.snapshot.procs[0].pid, 1u);
    EXPECT_EQ(state.snapshot.procs[2].pid, 3u);
    EXPECT_EQ(state.focus, Focus::Proc);
    EXPECT_EQ(state.sort_key, SortKey::Cpu);
    EXPECT_TRUE(state.sort_desc);
    EXPECT_EQ(state.selected, 0u);
    EXPECT_FALSE(state.paused || state.show_details || state.show_all_fs);
    EXPECT_EQ(state.rx_rate, 0.0);
    EXPECT_EQ(state.tx_rate, 0.0);
}

TEST(StartUp, ApplyRefreshSortsByTheCurrentOrderRatesFromKeptTotalsAndClamps) {
    AppState state;
    state.sort_key = SortKey::Pid;
    state.sort_desc = false;
    state.selected = 7;
    state.snapshot.net_rx_total = 1000;
    state.snapshot.net_tx_total = 500;

    RefreshResult next;
    for (uint32_t pid : {30u, 10u, 20u}) {
        ProcRow row;
        row.pid = pid;
        next.snapshot.procs.push_back(row);
    }
    next.snapshot.net_rx_total = 5000;
    next.snapshot.net_tx_total = 1500;
    next.elapsed = Duration::from_ms(2000);
    // The rates need the old totals, so these must be read before the new snapshot replaces them:
    // (5000 - 1000) / 2 s = 2000 and (1500 - 500) / 2 s = 500. The rows follow the order already
    // chosen, and index 7 becomes 2, the last of three.
    apply_refresh(state, next);

    ASSERT_EQ(state.snapshot.procs.size(), 3u);
    EXPECT_EQ(state.snapshot.procs[0].pid, 10u);
    EXPECT_EQ(state.snapshot.procs[2].pid, 30u);
    EXPECT_EQ(state.selected, 2u);
    EXPECT_DOUBLE_EQ(state.rx_rate, 2000.0);
    EXPECT_DOUBLE_EQ(state.tx_rate, 500.0);
    EXPECT_EQ(state.snapshot.net_rx_total, 5000u);
}
