# Counting in terminal cells as tmux lays them out: a wide character takes two cells (the second
# one empty), a zero-width one joins the cell before it. Lines are character strings.
package Cells;
use strict;
use warnings;
use Exporter 'import';
our @EXPORT = qw(cells cut cell_index);

sub cells {
    my @c;
    for my $ch (split //, $_[0]) {
        if (@c && $ch =~ /[\p{Mn}\p{Me}\p{Cf}]/) { $c[-1] .= $ch }
        elsif ($ch =~ /[\p{EA=W}\p{EA=F}]/) { push @c, $ch, "" }
        else { push @c, $ch }
    }
    return @c;
}

# COUNT cells from cell FROM of a line (all the rest when COUNT is undefined).
sub cut {
    my ($line, $from, $count) = @_;
    my @c = cells($line);
    my $to = defined $count ? $from + $count - 1 : $#c;
    $to = $#c if $to > $#c;
    return $from > $to ? "" : join "", @c[$from .. $to];
}

# The cell where TEXT starts in a line, or -1.
sub cell_index {
    my ($line, $text) = @_;
    my $i = index($line, $text);
    return $i < 0 ? -1 : scalar(cells(substr($line, 0, $i)));
}

1;
