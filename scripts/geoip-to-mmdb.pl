#!/usr/bin/perl
# Builds a country database in the GeoLite2 Country layout from a Tor geoip
# file (Debian's tor-geoipdb ships one as usr/share/tor/geoip; scripts/run.sh
# takes it from the package unpacked in .cache/deb/tor-geoipdb/):
#
#   perl scripts/geoip-to-mmdb.pl .cache/deb/tor-geoipdb/usr/share/tor/geoip GeoLite2-Country.mmdb
#
# Each data line of the input is "FIRST,LAST,CC": the first and last IPv4
# address of a range as unsigned 32-bit numbers and the range's ISO country
# code. Comment lines ("#") and ranges without a country ("??") are skipped.
use strict;
use warnings;

use MaxMind::DB::Writer::Tree;

@ARGV == 2 or die "usage: $0 GEOIP-FILE OUTPUT.mmdb\n";
my ($input, $output) = @ARGV;

open my $in, '<', $input or die "cannot read $input: $!\n";

# Adjacent ranges of one country are joined first: every range inserted costs
# the writer a walk down the tree.
my @ranges;    # [first, last, code]
my $source;
while (my $line = <$in>) {
    $line =~ s/\s+\z//;
    if ($line =~ /^#\s*(Vendor|License):\s*(.+)$/) {
        $source .= "$1: $2. ";
        next;
    }
    next if $line eq '' || $line =~ /^#/;
    my ($first, $last, $code) = $line =~ /^(\d+),(\d+),([A-Z0-9]{2}|\?\?)$/
        or die "$input line $.: not a range: $line\n";
    next if $code eq '??';
    die "$input line $.: range ends before it starts\n" if $last < $first || $last > 0xFFFFFFFF;
    if (@ranges && $ranges[-1][2] eq $code && $ranges[-1][1] + 1 == $first) {
        $ranges[-1][1] = $last;
    } else {
        push @ranges, [ $first, $last, $code ];
    }
}
close $in;
die "$input holds no ranges\n" unless @ranges;

my %types = (country => 'map', iso_code => 'utf8_string');

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => 'GeoLite2-Country',
    languages             => ['en'],
    description           => { en => 'Countries of IPv4 networks. ' . ($source // '') . "Built from $input." },
    alias_ipv6_to_ipv4    => 1,
    # Loopback, private and other reserved networks stay out, as in the
    # published databases, so those addresses keep the program's own codes.
    remove_reserved_networks => 1,
    map_key_type_callback => sub { $types{ $_[0] } // die "no type for key $_[0]\n" },
);

# One record per country, shared by all of its ranges.
my %records;
for my $range (@ranges) {
    my ($first, $last, $code) = @$range;
    $records{$code} //= { country => { iso_code => $code } };
    $tree->insert_range(Dotted($first), Dotted($last), $records{$code});
}

# Written beside the target and renamed, so a failed run leaves no half file.
my $partial = "$output.part";
open my $out, '>:raw', $partial or die "cannot write $partial: $!\n";
$tree->write_tree($out);
close $out or die "cannot write $partial: $!\n";
rename $partial, $output or die "cannot rename $partial to $output: $!\n";

printf "%s: %d ranges of %d countries\n", $output, scalar @ranges, scalar keys %records;

sub Dotted {
    my $n = shift;
    return join '.', ($n >> 24) & 255, ($n >> 16) & 255, ($n >> 8) & 255, $n & 255;
}
