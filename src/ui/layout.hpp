#pragma once
// The screen's geometry in one place: the panels' sizes, the process table's columns, the bars.
// tests/e2e/proc_table.pl reads the process table's numbers from this file, so keep each as a
// `constexpr uint16_t NAME = N;` line of its own.
#include <cstdint>

namespace ui {

// Terminals at least this wide get the network and GPU panels in a column of this width.
constexpr uint16_t WIDE_LAYOUT_MIN = 120;
constexpr uint16_t RIGHT_COLUMN = 34;
constexpr uint16_t LEFT_COLUMN_MIN = 68;
// The CPU box and the memory and disk row each take about a quarter of the left column's height,
// within these bounds; the process table takes the rest, at least PROCESS_AREA_MIN rows.
constexpr uint16_t CPU_ROWS_MIN = 6;
constexpr uint16_t CPU_ROWS_MAX = 12;
constexpr uint16_t MEMORY_DISK_ROWS_MIN = 7;
constexpr uint16_t MEMORY_DISK_ROWS_MAX = 10;
constexpr uint16_t PROCESS_AREA_MIN = 7;
// Below WIDE_LAYOUT_MIN the details pane takes this many rows under a table of at least the other.
constexpr uint16_t NARROW_DETAILS_ROWS = 8;
constexpr uint16_t NARROW_TABLE_ROWS_MIN = 6;

// The process table's columns, one blank between each: the PID column at least PID_WIDTH_MIN
// cells (as wide as the highest pid), USER only from an inner width of USER_COLUMN_MIN_WIDTH,
// the command cut to COMMAND_LIMIT_WITH_USER characters with it and COMMAND_LIMIT without.
constexpr uint16_t PID_WIDTH_MIN = 6;
constexpr uint16_t CPU_WIDTH = 6;
constexpr uint16_t MEM_WIDTH = 6;
constexpr uint16_t RSS_WIDTH = 9;
constexpr uint16_t STATE_WIDTH = 6;
constexpr uint16_t USER_WIDTH = 8;
constexpr uint16_t COMMAND_WIDTH_MIN = 10;
constexpr uint16_t USER_COLUMN_MIN_WIDTH = 90;
constexpr uint16_t COMMAND_LIMIT_WITH_USER = 30;
constexpr uint16_t COMMAND_LIMIT = 22;

// A core's bar in the CPU grid: this many cells.
constexpr uint16_t CORE_BAR_CELLS = 6;

}  // namespace ui
