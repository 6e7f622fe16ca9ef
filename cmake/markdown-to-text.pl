#!/usr/bin/perl
# Renders the user's guide, written in Markdown, as plain text for a reader
# who has no Markdown viewer (Notepad, or `type` in a console): no mark-up
# left, every line of prose at most WIDTH columns.
#   # Title / ## Section / ### Part   underlined with = / - / ~
#   paragraphs                        re-wrapped
#   - item, 1. item                   hanging indent, nested lists deeper
#   ``` fenced code                   indented 4 columns, never wrapped, so
#                                     that a command can be copied whole
#   | tables |                        aligned columns, the last one wrapped;
#                                     a list of rows where they do not fit
#   `code`                            its text; in double quotes where it
#                                     holds a blank, so that its ends show
#   **bold**, *emphasis*              plain text
#   [text](target)                    text, and the target after it only if
#                                     it is a URL or a FILE shipped beside
#   <!-- comments -->                 dropped
# The same input gives the same bytes: nothing depends on the time, the
# locale or the order of a hash.
# Usage: perl markdown-to-text.pl [FILE...] <GUIDE.md >GUIDE.txt
#   FILE: the names of the files shipped beside the guide.
use strict;
use warnings;

use constant WIDTH => 78;          # a line of 80 columns would wrap in an 80-column console
use constant CODE_INDENT => 4;
use constant COLUMN_GAP => 2;
use constant LAST_COLUMN_MIN => 30;    # narrower, a table reads better as a list
use constant UNBREAKABLE => "\x01";    # a blank inside a code span
use constant HARD_BREAK => "\x02";

my %shipped = map { $_ => 1 } @ARGV;
binmode(STDIN, ':encoding(UTF-8)');
binmode(STDOUT, ':encoding(UTF-8)');
my $source = do { local $/; <STDIN> };
$source =~ s/\r\n/\n/g;
# A comment on lines of its own takes its lines with it.
$source =~ s/^[ \t]*<!--.*?-->[ \t]*\n//gms;
$source =~ s/<!--.*?-->//gs;
my @lines = split(/\n/, $source);
my @text = render_blocks(parse_blocks(\@lines), WIDTH);
print map { s/\s+$//r . "\n" } @text;

# ---- Blocks: a list of hashes, each with its type and content.

sub is_blank { return $_[0] =~ /^\s*$/; }
sub leading_blanks { return length($_[0] =~ s/\S.*//r); }
sub list_marker { return $_[0] =~ /^( {0,3})([-*+]|\d{1,9}[.)])( +|$)/ ? ($1, $2, $3) : (); }
sub is_fence { return $_[0] =~ /^ {0,3}(```+|~~~+)/ ? $1 : undef; }
sub is_heading { return $_[0] =~ /^ {0,3}#{1,6}(\s|$)/; }
sub is_table_rule { return $_[0] =~ /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/ && $_[0] =~ /[|]/; }
sub is_rule { return $_[0] =~ /^ {0,3}([-*_])( *\1){2,} *$/; }

# Whether LINES[I] begins a block other than a paragraph, which so ends one.
sub starts_block {
    my ($lines, $i) = @_;
    my $line = $lines->[$i];
    return 1 if is_heading($line) || defined is_fence($line) || is_rule($line) || $line =~ /^ {0,3}>/;
    return 1 if list_marker($line);
    return 1 if $line =~ /^\s*\|/ && $i + 1 < @$lines && is_table_rule($lines->[$i + 1]);
    return 0;
}

sub parse_blocks {
    my ($lines) = @_;
    my @blocks;
    my $i = 0;
    while ($i < @$lines) {
        my $line = $lines->[$i];
        if (is_blank($line)) {
            $i++;
        } elsif (is_heading($line)) {
            $line =~ /^ *(#+)\s*(.*?)(\s+#+)?\s*$/;
            push @blocks, { type => 'heading', level => length($1), text => $2 };
            $i++;
        } elsif (defined(my $fence = is_fence($line))) {
            $i = parse_code($lines, $i, $fence, \@blocks);
        } elsif ($line =~ /^\s*\|/ && $i + 1 < @$lines && is_table_rule($lines->[$i + 1])) {
            $i = parse_table($lines, $i, \@blocks);
        } elsif (list_marker($line)) {
            $i = parse_list($lines, $i, \@blocks);
        } elsif ($line =~ /^ {0,3}>/) {
            my @quoted;
            push @quoted, $lines->[$i++] =~ s/^ {0,3}> ?//r while $i < @$lines && $lines->[$i] =~ /^ {0,3}>/;
            push @blocks, { type => 'quote', blocks => parse_blocks(\@quoted) };
        } elsif (is_rule($line)) {
            $i++;
        } elsif ($line =~ /^ {4}/) {
            my @code;
            while ($i < @$lines && ($lines->[$i] =~ /^ {4}/ || is_blank($lines->[$i]))) {
                push @code, $lines->[$i++] =~ s/^ {4}//r;
            }
            pop @code while @code && is_blank($code[-1]);
            push @blocks, { type => 'code', lines => \@code };
        } else {
            $i = parse_paragraph($lines, $i, \@blocks);
        }
    }
    return \@blocks;
}

sub parse_paragraph {
    my ($lines, $i, $blocks) = @_;
    my @text = ($lines->[$i++]);
    while ($i < @$lines && !is_blank($lines->[$i])) {
        # A line of = or - under a paragraph makes it a heading.
        if ($lines->[$i] =~ /^ {0,3}(=+|-+) *$/) {
            push @$blocks, { type => 'heading', level => substr($1, 0, 1) eq '=' ? 1 : 2, text => join(' ', @text) };
            return $i + 1;
        }
        last if starts_block($lines, $i);
        push @text, $lines->[$i++];
    }
    push @$blocks, { type => 'paragraph', text => join("\n", @text) };
    return $i;
}

sub parse_code {
    my ($lines, $i, $fence, $blocks) = @_;
    my $indent = leading_blanks($lines->[$i]);
    my $closing = qr/^ {0,3}\Q$fence\E\Q${\ substr($fence, 0, 1)}\E*\s*$/;
    my @code;
    for ($i++; $i < @$lines; $i++) {
        last if $lines->[$i] =~ $closing;
        my $blanks = leading_blanks($lines->[$i]);
        push @code, substr($lines->[$i], $blanks < $indent ? $blanks : $indent);
    }
    push @$blocks, { type => 'code', lines => \@code };
    return $i + 1;
}

# The cells of a table row: split at each | that is not escaped.
sub table_cells {
    my ($row) = @_;
    $row =~ s/^\s*\|//;
    $row =~ s/(?<!\\)\|\s*$//;
    return map { s/\\\|/|/gr =~ s/^\s+|\s+$//gr } split(/(?<!\\)\|/, $row, -1);
}

sub parse_table {
    my ($lines, $i, $blocks) = @_;
    my @rows = ([table_cells($lines->[$i])]);
    for ($i += 2; $i < @$lines && $lines->[$i] =~ /^\s*\|/; $i++) {
        push @rows, [table_cells($lines->[$i])];
    }
    push @$blocks, { type => 'table', rows => \@rows };
    return $i;
}

# A list: items that share their kind of marker, each item the blocks of
# the lines indented under it (or continuing its paragraph).
sub parse_list {
    my ($lines, $i, $blocks) = @_;
    my (undef, $first) = list_marker($lines->[$i]);
    my $ordered = $first =~ /\d/;
    my $start = $ordered ? $first =~ s/\D//r : 1;
    my (@items, $loose);
    while ($i < @$lines) {
        my ($lead, $marker, $gap) = list_marker($lines->[$i]) or last;
        last if ($marker =~ /\d/) != $ordered;
        my $content = length($lead) + length($marker) + (length($gap) || 1);
        my @item = (substr($lines->[$i], $content) // '');
        my $paragraph_open = 1;
        for ($i++; $i < @$lines; $i++) {
            my $line = $lines->[$i];
            if (is_blank($line)) {
                my $next = $i + 1;
                $next++ while $next < @$lines && is_blank($lines->[$next]);
                last if $next >= @$lines || leading_blanks($lines->[$next]) < $content;
                push @item, '';
                $paragraph_open = 0;
            } elsif (leading_blanks($line) >= $content) {
                push @item, substr($line, $content);
            } elsif ($paragraph_open && !starts_block($lines, $i)) {
                push @item, $line =~ s/^\s+//r;    # a lazy continuation
            } else {
                last;
            }
        }
        push @items, parse_blocks(\@item);
        $loose = 1 if grep { $_ eq '' } @item[0 .. $#item - 1];
        if ($i < @$lines && is_blank($lines->[$i])) {
            $i++ while $i < @$lines && is_blank($lines->[$i]);
            $loose = 1 if $i < @$lines && list_marker($lines->[$i]);
        }
    }
    push @$blocks, { type => 'list', ordered => $ordered, start => $start, items => \@items, loose => $loose };
    return $i;
}

# ---- Rendering: each block as lines of at most WIDTH columns (code apart),
# one blank line between blocks.

sub render_blocks {
    my ($blocks, $width) = @_;
    my @out;
    for my $block (@$blocks) {
        push @out, '' if @out;
        my $type = $block->{type};
        if ($type eq 'heading') { push @out, render_heading($block, $width); }
        elsif ($type eq 'paragraph') { push @out, wrap(inline($block->{text}), $width); }
        elsif ($type eq 'code') { push @out, map { ' ' x CODE_INDENT . $_ } @{ $block->{lines} }; }
        elsif ($type eq 'list') { push @out, render_list($block, $width); }
        elsif ($type eq 'table') { push @out, render_table($block->{rows}, $width); }
        elsif ($type eq 'quote') { push @out, indent('  ', render_blocks($block->{blocks}, $width - 2)); }
    }
    return @out;
}

sub render_heading {
    my ($block, $width) = @_;
    my @lines = wrap(inline($block->{text}), $width);
    my $longest = 0;
    $longest = length($_) > $longest ? length($_) : $longest for @lines;
    my $underline = ('=', '-', '~')[$block->{level} > 3 ? 2 : $block->{level} - 1];
    return (@lines, $underline x $longest);
}

sub render_list {
    my ($list, $width) = @_;
    my @items = @{ $list->{items} };
    my $last = $list->{start} + $#items;
    my $marker_width = $list->{ordered} ? length("$last.") + 1 : 2;
    my @out;
    for my $n (0 .. $#items) {
        push @out, '' if $n > 0 && $list->{loose};
        my $marker = $list->{ordered} ? ($list->{start} + $n) . '.' : '-';
        my @lines = render_blocks($items[$n], $width - $marker_width);
        @lines = ('') unless @lines;
        push @out, sprintf('%-*s', $marker_width, $marker) . shift(@lines);
        push @out, indent(' ' x $marker_width, @lines);
    }
    return @out;
}

sub indent {
    my ($prefix, @lines) = @_;
    return map { $_ eq '' ? '' : $prefix . $_ } @lines;
}

# A table whose first columns fit beside a last column of LAST_COLUMN_MIN:
# aligned columns under a ruled header, the last column wrapped. Any other
# table: one item per row, each cell after its column's name.
sub render_table {
    my ($rows, $width) = @_;
    my @cells = map { [map { inline($_) } @$_] } @$rows;
    my $columns = @{ $cells[0] };
    my @widths = (0) x $columns;
    for my $row (@cells) {
        for my $c (0 .. $columns - 1) {
            my $length = length($row->[$c] // '');
            $widths[$c] = $length if $length > $widths[$c];
        }
    }
    my $before_last = 0;
    $before_last += $widths[$_] + COLUMN_GAP for 0 .. $columns - 2;
    my $last_width = $width - $before_last;
    return table_as_list(\@cells, $width) if $columns < 2 || $last_width < LAST_COLUMN_MIN;
    $last_width = $widths[-1] if $widths[-1] < $last_width;

    my @rendered = map { [table_row($_, \@widths, $before_last, $last_width)] } @cells;
    my $spaced = grep { @$_ > 1 } @rendered;
    my @rule = map { '-' x $_ } @widths[0 .. $columns - 2], $last_width;
    my @out = ($rendered[0][0], join(' ' x COLUMN_GAP, @rule));
    for my $n (1 .. $#rendered) {
        push @out, '' if $spaced && $n > 1;
        push @out, @{ $rendered[$n] };
    }
    return @out;
}

sub table_row {
    my ($row, $widths, $before_last, $last_width) = @_;
    my $lead = join('', map { sprintf('%-*s', $widths->[$_] + COLUMN_GAP, $row->[$_] // '') } 0 .. $#$widths - 1);
    $lead =~ s/${\ UNBREAKABLE}/ /g;
    my @last = wrap($row->[-1] // '', $last_width);
    @last = ('') unless @last;
    return ($lead . shift(@last), indent(' ' x $before_last, @last));
}

sub table_as_list {
    my ($cells, $width) = @_;
    my ($header, @rows) = @$cells;
    my @out;
    for my $row (@rows) {
        push @out, '' if @out;
        my @lines = map { wrap("$header->[$_]: " . ($row->[$_] // ''), $width - 2) } 0 .. $#$header;
        push @out, '- ' . shift(@lines), indent('  ', @lines);
    }
    return @out;
}

# ---- Inline mark-up.

# The text of a span of Markdown as a reader should see it. Blanks inside a
# code span become UNBREAKABLE, which wrap() does not break at and turns
# back into blanks.
sub inline {
    my ($text) = @_;
    my @kept;
    my $keep = sub { push @kept, $_[0]; return "\x03" . $#kept . "\x04"; };
    $text =~ s/ {2,}\n|\\\n/HARD_BREAK/ge;
    $text =~ s/(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)/$keep->(code_span($2, substr($`, -1)))/ges;
    $text =~ s/\\([!-\/:-@\[-`{-~])/$keep->($1)/ge;
    $text =~ s/!?\[([^\]]*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)/link_text($1, $2)/ge;
    $text =~ s/<((?:https?|mailto):[^>\s]+)>/$1/g;
    $text =~ s/(\*\*|__)(?=\S)(.+?)(?<=\S)\1/$2/gs;
    $text =~ s/(?<![\w*])\*(?=[^\s*])(.+?)(?<=[^\s*])\*(?![\w*])/$1/gs;
    $text =~ s/(?<![\w_])_(?=[^\s_])(.+?)(?<=[^\s_])_(?![\w_])/$1/gs;
    my %entities = (amp => '&', lt => '<', gt => '>', quot => '"', nbsp => ' ');
    $text =~ s/&(amp|lt|gt|quot|nbsp);/$entities{$1}/g;
    $text =~ s/&#(\d+);/chr($1)/ge;
    1 while $text =~ s/\x03(\d+)\x04/$kept[$1]/g;
    return $text;
}

# A code span's text: in double quotes where it holds a blank and is not
# quoted already, so that a reader sees where it starts and ends.
sub code_span {
    my ($code, $before) = @_;
    $code =~ s/\n/ /g;
    $code =~ s/^ (.*) $/$1/ if $code =~ /[^ ]/;
    my $quoted = $code =~ / / && $code !~ /"/ && $before !~ /["'\x{201C}]/;
    $code =~ s/ /UNBREAKABLE/ge;
    return $quoted ? "\"$code\"" : $code;
}

sub link_text {
    my ($text, $target) = @_;
    return $text if $target eq '' || $target =~ /^#/;
    return "$text ($target)" if $target =~ /^[a-z][a-z0-9+.-]*:/i || $shipped{ $target =~ s/#.*//r };
    return $text;
}

# Greedy wrap at blanks into lines of at most WIDTH columns; a word longer
# than that stands on a line of its own.
sub wrap {
    my ($text, $width) = @_;
    my @out;
    for my $piece (split(HARD_BREAK, $text)) {
        my $line = '';
        for my $word (split(' ', $piece)) {
            if ($line ne '' && length($line) + 1 + length($word) > $width) {
                push @out, $line;
                $line = '';
            }
            $line = $line eq '' ? $word : "$line $word";
        }
        push @out, $line if $line ne '';
    }
    return map { s/${\ UNBREAKABLE}/ /gr } @out;
}
