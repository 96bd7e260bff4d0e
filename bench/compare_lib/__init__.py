"""Side-by-side cost of gravlen and the monitors people use, on this machine (bench/compare).

prepare: packages, builds and what the gravlen binary accepts; machine: what /proc says about
the machine and one process; load: the load generator and the task levels; trace: the pane's
output log and strace output turned into counts; runner: one monitor in tmux and one level;
report: the markdown table and the bars; __main__: the command line.
"""
