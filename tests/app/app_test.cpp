/*
 * Drives handle_key, resort and clamp_selection on plain AppState values, with no terminal, clock
 * or loop. base_state builds a known list of rows, a test sends keys made by ch or key, and the
 * state left behind is checked. The binding table compares a whole Seen, so an unexpected change
 * to another recorded field fails too. Later tests read fields directly; some carry one state
 * through several keys, and some use an empty list, which seen cannot take.
 */
#include "app.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace metrics;
using namespace app;

using tui::KeyCode;
using tui::KeyEvent;

namespace {

// 25 rows whose CPU, memory and PID orders all differ.
AppState base_state(Focus focus) {
    AppState s;
    for (uint32_t i = 0; i < 25; ++i) {
        ProcRow row;
        // 7, 11 and 13 share no factor with 25, so each product modulo 25 takes every value from 0
        // to 24 once. No two rows tie, and each ordering has exactly one result. Row i = 9 gets
        // CPU 99 % 25 = 24 and PID 100 + 63 % 25 = 113.
        row.pid = 100 + (i * 7) % 25;
        row.cpu = static_cast<float>((i * 11) % 25);
        row.rss = static_cast<uint64_t>((i * 13) % 25) * 4096;
        s.snapshot.procs.push_back(row);
    }
    // Makes the rows agree with the order a default AppState starts in, CPU descending, so PID 113
    // comes first.
    sort_rows(s.snapshot.procs, SortKey::Cpu, true);
    s.selected = 5;
    s.focus = focus;
    return s;
}

// Everything a key can change, in one comparable value.
struct Seen {
    KeyAnswer answer;
    uint64_t interval_ms;
    std::size_t selected;
    bool paused, show_details, show_all_fs;
    Focus focus;
    SortKey sort_key;
    bool sort_desc;
    // Stands for the row order. CPU descending puts PID 113 first and memory descending 111, but
    // CPU and PID ascending both give 100, so sort_key is needed to tell those apart.
    uint32_t first_pid;
    // A field added to the struct joins this comparison by itself, but describe must be extended
    // by hand to show it.
    friend bool operator==(const Seen&, const Seen&) = default;
};

std::string describe(const Seen& s) {
    return "answer=" + std::to_string(int(s.answer)) + " interval=" + std::to_string(s.interval_ms) +
           " selected=" + std::to_string(s.selected) + " paused=" + std::to_string(s.paused) +
           " details=" + std::to_string(s.show_details) + " all_fs=" + std::to_string(s.show_all_fs) +
           " focus=" + std::to_string(int(s.focus)) + " key=" + std::to_string(int(s.sort_key)) +
           " desc=" + std::to_string(s.sort_desc) + " first_pid=" + std::to_string(s.first_pid);
}

// Reads the state as it is when the body runs, so the key must be handled first. The list needs at
// least one row, since front() on an empty vector is undefined.
Seen seen(const AppState& s, KeyAnswer answer) {
    return {answer,       s.interval.as_millis(), s.selected, s.paused,    s.show_details,
            s.show_all_fs, s.focus,              s.sort_key, s.sort_desc, s.snapshot.procs.front().pid};
}

uint32_t first_pid_by(SortKey key, bool desc) {
    AppState s = base_state(Focus::Proc);
    sort_rows(s.snapshot.procs, key, desc);
    return s.snapshot.procs.front().pid;
}

KeyEvent ch(char32_t c, uint8_t mods = 0) { return KeyEvent::character(c, mods); }
KeyEvent key(KeyCode c) { return KeyEvent::key(c); }

}  // namespace

// Each table row is one key in one focus state, because the same key can differ between them: p
// pauses in Summary but sorts by PID in Proc. Ctrl and Alt do not change what the letters tried
// here do, so Ctrl+q quits.
TEST(HandleKey, EveryBindingInBothFocusStates) {
    using F = Focus;
    const KeyAnswer Q = KeyAnswer::Quit, H = KeyAnswer::Handled, I = KeyAnswer::Ignored;
    struct Case {
        const char* name;
        Focus focus;
        KeyEvent key;
        // The change from the base state; ignored and quit keys change nothing.
        void (*change)(Seen&);
        KeyAnswer answer;
    };
    // Has no captures, so it converts to the plain function pointer in Case; the lambdas in the
    // table must stay captureless too.
    auto none = [](Seen&) {};
    const std::vector<Case> cases = {
        {"q", F::Proc, ch('q'), none, Q},
        {"q", F::Summary, ch('q'), none, Q},
        {"Ctrl+q", F::Proc, ch('q', tui::MOD_CTRL), none, Q},
        {"Alt+q", F::Summary, ch('q', tui::MOD_ALT), none, Q},
        {"Esc", F::Proc, key(KeyCode::Esc), none, Q},
        {"Esc", F::Summary, key(KeyCode::Esc), none, Q},
        {"Q", F::Proc, ch('Q'), none, I},
        {"Tab", F::Proc, key(KeyCode::Tab), [](Seen& s) { s.focus = Focus::Summary; }, H},
        {"Tab", F::Summary, key(KeyCode::Tab), [](Seen& s) { s.focus = Focus::Proc; }, H},
        {"Space", F::Proc, ch(' '), [](Seen& s) { s.paused = true; }, H},
        {"Space", F::Summary, ch(' '), [](Seen& s) { s.paused = true; }, H},
        {"p", F::Summary, ch('p'), [](Seen& s) { s.paused = true; }, H},
        {"p", F::Proc, ch('p'),
         [](Seen& s) { s.sort_key = SortKey::Pid, s.sort_desc = false, s.first_pid = first_pid_by(SortKey::Pid, false); },
         H},
        {"+", F::Proc, ch('+'), [](Seen& s) { s.interval_ms = 1200; }, H},
        {"=", F::Summary, ch('='), [](Seen& s) { s.interval_ms = 1200; }, H},
        {"-", F::Proc, ch('-'), [](Seen& s) { s.interval_ms = 800; }, H},
        {"-", F::Summary, ch('-'), [](Seen& s) { s.interval_ms = 800; }, H},
        {"d", F::Proc, ch('d'), [](Seen& s) { s.show_details = true; }, H},
        {"d", F::Summary, ch('d'), [](Seen& s) { s.show_details = true; }, H},
        {"f", F::Proc, ch('f'), [](Seen& s) { s.show_all_fs = true; }, H},
        {"f", F::Summary, ch('f'), [](Seen& s) { s.show_all_fs = true; }, H},
        // CPU is already the ordering at start, so c reverses it.
        {"c", F::Proc, ch('c'), [](Seen& s) { s.sort_desc = false, s.first_pid = first_pid_by(SortKey::Cpu, false); }, H},
        {"Ctrl+c", F::Proc, ch('c', tui::MOD_CTRL),
         [](Seen& s) { s.sort_desc = false, s.first_pid = first_pid_by(SortKey::Cpu, false); }, H},
        {"m", F::Proc, ch('m'),
         [](Seen& s) { s.sort_key = SortKey::Mem, s.first_pid = first_pid_by(SortKey::Mem, true); }, H},
        {"r", F::Proc, ch('r'), [](Seen& s) { s.sort_desc = false, s.first_pid = first_pid_by(SortKey::Cpu, false); }, H},
        {"Up", F::Proc, key(KeyCode::Up), [](Seen& s) { s.selected = 4; }, H},
        {"k", F::Proc, ch('k'), [](Seen& s) { s.selected = 4; }, H},
        {"Down", F::Proc, key(KeyCode::Down), [](Seen& s) { s.selected = 6; }, H},
        {"j", F::Proc, ch('j'), [](Seen& s) { s.selected = 6; }, H},
        {"PageUp", F::Proc, key(KeyCode::PageUp), [](Seen& s) { s.selected = 0; }, H},
        {"PageDown", F::Proc, key(KeyCode::PageDown), [](Seen& s) { s.selected = 15; }, H},
        {"c", F::Summary, ch('c'), none, I},
        {"Ctrl+c", F::Summary, ch('c', tui::MOD_CTRL), none, I},
        {"m", F::Summary, ch('m'), none, I},
        {"r", F::Summary, ch('r'), none, I},
        {"j", F::Summary, ch('j'), none, I},
        {"k", F::Summary, ch('k'), none, I},
        {"Up", F::Summary, key(KeyCode::Up), none, I},
        {"Down", F::Summary, key(KeyCode::Down), none, I},
        {"PageUp", F::Summary, key(KeyCode::PageUp), none, I},
        {"PageDown", F::Summary, key(KeyCode::PageDown), none, I},
    };
    for (const Case& c : cases) {
        AppState state = base_state(c.focus);
        // Starts as the untouched state with the expected answer; change then edits just the
        // fields this key may alter. For Down that is selected, from 5 to 6.
        Seen expected = seen(state, c.answer);
        c.change(expected);
        const KeyAnswer answer = handle_key(state, c.key);
        const Seen actual = seen(state, answer);
        EXPECT_TRUE(actual == expected) << c.name << " in " << (c.focus == F::Proc ? "Proc" : "Summary")
                                        << "\n  expected " << describe(expected) << "\n  actual   "
                                        << describe(actual);
    }
    // Every other key, in both focus states, changes nothing.
    const std::vector<KeyEvent> others = {
        key(KeyCode::Enter), key(KeyCode::Backspace), key(KeyCode::Left),   key(KeyCode::Right),
        key(KeyCode::Home),  key(KeyCode::End),       key(KeyCode::BackTab), key(KeyCode::Delete),
        key(KeyCode::Insert), KeyEvent{KeyCode::F, 0, 1}, ch('x'), ch('C'), ch('M'), ch('J'), ch('P'), ch(U'é'),
    };
    for (Focus focus : {F::Proc, F::Summary}) {
        for (const KeyEvent& k : others) {
            AppState state = base_state(focus);
            const Seen expected = seen(state, I);
            // seen takes the state by reference and its body runs after handle_key has returned,
            // so it reads the state after the key although the state is named first.
            EXPECT_TRUE(seen(state, handle_key(state, k)) == expected)
                << "key code " << int(k.code) << " ch " << uint32_t(k.ch);
        }
    }
}

// A step is 200 ms and the result stays within 200 to 5000 ms: 350 less a step would be 150 and
// becomes 200. The last two cases keep their nanoseconds, and 0.999999999 s plus a step has to
// carry into the seconds to give 1.199999999 s.
TEST(HandleKey, IntervalStepsOnTheExactDurationAndStopsAtTheBounds) {
    struct Case {
        Duration from;
        char32_t key;
        Duration to;
    };
    const std::vector<Case> cases = {
        {Duration::from_ms(1150), '-', Duration::from_ms(950)},
        {Duration::from_ms(300), '-', Duration::from_ms(200)},
        {Duration::from_ms(200), '-', Duration::from_ms(200)},
        {Duration::from_ms(350), '-', Duration::from_ms(200)},
        {Duration::from_ms(4900), '+', Duration::from_ms(5000)},
        {Duration::from_ms(5000), '+', Duration::from_ms(5000)},
        {Duration::from_ms(1150), '+', Duration::from_ms(1350)},
        {Duration{1, 500'000'001}, '-', Duration{1, 300'000'001}},
        {Duration{0, 999'999'999}, '+', Duration{1, 199'999'999}},
    };
    for (const Case& c : cases) {
        AppState state;
        state.interval = c.from;
        EXPECT_EQ(handle_key(state, ch(c.key)), KeyAnswer::Handled);  // a bound still redraws
        EXPECT_EQ(state.interval, c.to) << c.from.as_millis() << " " << char(c.key);
    }
}

// The last index is 24 and a page is 10 rows. A page down from 20 would reach 30 and stops at 24;
// a page up from 12 lands on 2. A key that cannot move the selection still answers Handled.
TEST(HandleKey, SelectionSaturatesAndAnEmptyListKeepsZero) {
    AppState state = base_state(Focus::Proc);
    state.selected = 24;
    EXPECT_EQ(handle_key(state, key(KeyCode::Down)), KeyAnswer::Handled);
    EXPECT_EQ(state.selected, 24u);
    state.selected = 20;
    handle_key(state, key(KeyCode::PageDown));
    EXPECT_EQ(state.selected, 24u);
    state.selected = 0;
    EXPECT_EQ(handle_key(state, key(KeyCode::Up)), KeyAnswer::Handled);
    EXPECT_EQ(state.selected, 0u);
    state.selected = 12;
    handle_key(state, key(KeyCode::PageUp));
    EXPECT_EQ(state.selected, 2u);

    AppState empty;
    for (KeyEvent k : {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::PageUp), key(KeyCode::PageDown), ch('j'),
                       ch('k'), ch('c'), ch('m'), ch('p'), ch('r')}) {
        empty.selected = 3;  // even a stale index is pulled back
        // j, k, c, m and r are ignored in Summary, so Handled also shows that a default AppState
        // has its focus on Proc.
        EXPECT_EQ(handle_key(empty, k), KeyAnswer::Handled);
        EXPECT_EQ(empty.selected, 0u) << int(k.code) << " " << char(k.ch);
        EXPECT_TRUE(empty.snapshot.procs.empty());
    }
}

// One state runs through the whole list, so each step depends on the one before. The key of the
// current column flips the direction, while a new column starts at its own default: descending for
// CPU and memory, ascending for PID.
TEST(Ordering, FollowsTheStateMachine) {
    AppState state = base_state(Focus::Proc);
    struct Step {
        char32_t key;
        SortKey sort_key;
        bool desc;
    };
    // From (Cpu, desc): c reverses, c restores, m picks Mem desc, p picks Pid asc, p reverses,
    // r reverses, m picks Mem desc again, c picks Cpu desc.
    const std::vector<Step> steps = {
        {'c', SortKey::Cpu, false}, {'c', SortKey::Cpu, true}, {'m', SortKey::Mem, true},
        {'p', SortKey::Pid, false}, {'p', SortKey::Pid, true}, {'r', SortKey::Pid, false},
        {'m', SortKey::Mem, true},  {'r', SortKey::Mem, false}, {'c', SortKey::Cpu, true},
    };
    for (const Step& step : steps) {
        handle_key(state, ch(step.key));
        EXPECT_EQ(state.sort_key, step.sort_key) << char(step.key);
        EXPECT_EQ(state.sort_desc, step.desc) << char(step.key);
        // Sorts a copy of the state's own rows once more. With no ties, the copy stays equal only
        // if handle_key had already put the rows in this order.
        std::vector<ProcRow> expected = state.snapshot.procs;
        sort_rows(expected, step.sort_key, step.desc);
        EXPECT_EQ(state.snapshot.procs, expected) << "rows re-sorted at once after " << char(step.key);
    }
}

// Reversing moves index i to 24 - i. Index 3 first holds PID 102 with CPU 21, then PID 111 with
// CPU 3; the middle index, 12, would keep its process and show nothing.
TEST(Ordering, ReverseKeepsTheSelectedIndexNotTheProcess) {
    AppState state = base_state(Focus::Proc);
    state.selected = 3;
    const uint32_t before = state.snapshot.procs[3].pid;
    handle_key(state, ch('r'));
    EXPECT_EQ(state.selected, 3u);
    EXPECT_NE(state.snapshot.procs[3].pid, before);
}

// resort also clamps: with four rows left, index 9 becomes 3. clamp_selection must cope with no
// rows as well, where no last index exists and the result is 0.
TEST(Ordering, ResortClampsAStaleSelection) {
    AppState state = base_state(Focus::Proc);
    state.snapshot.procs.resize(4);
    state.selected = 9;
    resort(state);
    EXPECT_EQ(state.selected, 3u);
    state.snapshot.procs.clear();
    clamp_selection(state);
    EXPECT_EQ(state.selected, 0u);
}
