#!/usr/bin/perl
# The process table of a screen read from standard input (tmux capture-pane -p -N, trailing
# blanks kept): "box TOP X INNER_W INNER_H" (TOP the 1-based line of its top border, X the column
# of its left border), "header TEXT", then "row " and the visible rows' cells, tab-separated and
# trimmed: pid, cpu, mem, rss, state, user ("" without the column), command. Checks every cell
# against its column's form and prints "bad ROW: WHY" for each one that is not. Prints "nobox"
# when there is no table.
use strict;
use warnings;
use utf8;
use FindBin;
use lib $FindBin::Bin;
use Cells;

binmode STDIN, ':encoding(UTF-8)';
binmode STDOUT, ':encoding(UTF-8)';

# The table's geometry, from the header the program itself is built with.
my %L;
{
    open(my $h, '<', "$FindBin::Bin/../../src/ui/layout.hpp") or die "src/ui/layout.hpp: $!";
    while (<$h>) { $L{$1} = $2 if /^constexpr uint16_t (\w+) = (\d+);/ }
}
# The table's columns as src/ui/process_table.cpp lays them out: [start, width] inside the box,
# one blank between columns, the last running to the inner edge; the PID column P cells wide (at
# least PID_WIDTH_MIN, as wide as the machine's highest pid: read off the header, where CPU%
# starts), USER only from an inner width of USER_COLUMN_MIN_WIDTH, the command cut with it or not.
sub columns {
    my ($w, $p) = @_;
    my @c = ([0, $p]);
    push @c, [$c[-1][0] + $c[-1][1] + 1, $_]
        for @L{qw(CPU_WIDTH MEM_WIDTH RSS_WIDTH STATE_WIDTH)}, ($w >= $L{USER_COLUMN_MIN_WIDTH} ? $L{USER_WIDTH} : ());
    my $last = $c[-1][0] + $c[-1][1] + 1;
    return (@c, [$last, $w - $last]);
}
sub command_limit { return $_[0] >= $L{USER_COLUMN_MIN_WIDTH} ? $L{COMMAND_LIMIT_WITH_USER} : $L{COMMAND_LIMIT} }

my @lines = map { chomp; $_ } <STDIN>;
my ($top, $x);
for my $i (0 .. $#lines) { if ((my $p = cell_index($lines[$i], "┌Processes [")) >= 0) { ($top, $x) = ($i, $p); last } }
defined $top or do { print "nobox\n"; exit };
my $w = cell_index(cut($lines[$top], $x), "┐") - 1;
my $end = $top + 1;
$end++ while $end <= $#lines && cut($lines[$end], $x, 1) ne "└";
my $h = $end - $top - 1;
printf "box %d %d %d %d\n", $top + 1, $x, $w, $h;
exit if $h < 1;
my $head = cut($lines[$top + 1], $x + 1, $w);
print "header $head\n";
my $pid_w = cell_index($head, "CPU%") - 1;
$pid_w = $L{PID_WIDTH_MIN} if $pid_w < $L{PID_WIDTH_MIN};  # a table too narrow to show CPU% at all
my @col = columns($w, $pid_w);
my $user = @col == 7;
for my $r ($top + 2 .. $end - 1) {
    my $in = cut($lines[$r], $x + 1, $w);
    next if $in =~ /^ *$/;  # below the last process
    my @c = map { cut($in, $_->[0], $_->[1]) } @col;
    splice(@c, 5, 0, "") unless $user;
    my $why;
    $why = "pid" unless $c[0] =~ /^ *[0-9]+$/;
    $why //= "cpu" unless $c[1] =~ /^ *[0-9]+\.[0-9] $/;
    $why //= "mem" unless $c[2] =~ /^ *[0-9]+\.[0-9] $/;
    $why //= "rss" unless $c[3] =~ /^ *[0-9]+(\.[0-9])?(B|KiB|MiB|GiB|TiB)$/;
    $why //= "state" unless $c[4] =~ /^\S/;
    $why //= "user" if $user && $c[5] !~ /^\S/;
    for my $g (map { $_->[0] + $_->[1] } @col[0 .. $#col - 1]) { $why //= "gap at $g" if cut($in, $g, 1) ne " " }
    s/^ +| +$//g for @c;
    $why //= "command longer than its limit" if length($c[6]) > command_limit($w);
    print "bad ", $r + 1, ": $why\n" if $why;
    print "row ", join("\t", @c), "\n";
}
