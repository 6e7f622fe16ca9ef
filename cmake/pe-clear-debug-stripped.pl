#!/usr/bin/perl
# Clears IMAGE_FILE_DEBUG_STRIPPED in the file header of a PE image and
# recomputes the image's checksum. The GNU linker sets that flag on every
# image without debug sections, where it claims that the debug information
# was moved to another file (`file` says "stripped to external PDB"); no such
# file exists, and Windows itself never looks at the flag.
# Usage: perl pe-clear-debug-stripped.pl IMAGE.exe
use strict;
use warnings;

my $DEBUG_STRIPPED = 0x0200;
my ($path) = @ARGV;
open(my $file, '+<:raw', $path) or die "$path: $!\n";
my $image = do { local $/; <$file> };

my $pe = unpack('V', substr($image, 0x3c, 4));
die "$path: not a PE image\n" unless substr($image, $pe, 4) eq "PE\0\0";
my $characteristics = $pe + 22;
my $flags = unpack('v', substr($image, $characteristics, 2));
substr($image, $characteristics, 2) = pack('v', $flags & ~$DEBUG_STRIPPED);

# The checksum (the same place in PE32 and PE32+ optional headers): the
# 16-bit words of the image with the checksum itself as 0, added with the
# carries folded back in, plus the image's length.
my $checksum = $pe + 24 + 64;
substr($image, $checksum, 4) = pack('V', 0);
my $sum = 0;
for my $word (unpack('v*', $image . (length($image) % 2 ? "\0" : ''))) {
    $sum += $word;
    $sum = ($sum & 0xffff) + ($sum >> 16);
}
substr($image, $checksum, 4) = pack('V', $sum + length($image));

seek($file, 0, 0) or die "$path: $!\n";
print {$file} $image or die "$path: $!\n";
close($file) or die "$path: $!\n";
