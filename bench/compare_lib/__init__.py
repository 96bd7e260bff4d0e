"""Side-by-side cost of gravlen and the monitors people use, on this machine (bench/compare).

prepare: packages, builds and what the gravlen binary accepts; machine: what /proc says about
the machine and one process; load: the load generator and the levels; limits: the machine's
task limits a level needs, raised for it and set back; namespaces (and holder, run inside
unshare): the mount points and interfaces of a level in namespaces of the run's own; source:
which task source gravlen used; trace: the pane's output log and strace output turned into
counts; runner: one monitor in tmux and one level; report: the markdown table and the bars;
__main__: the command line.
"""
