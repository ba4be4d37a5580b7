#!/usr/bin/perl
# Writes the small country databases the country tests read, into the folder
# given as the only argument:
#   test-country.mmdb          a few networks with known codes
#   test-country-corrupt.mmdb  the same file with a search tree that points
#                              past the end of the file, so it opens but every
#                              lookup fails
#   test-country-flat.mmdb     records that hold the code at the top as
#                              country_code, the layout of several free
#                              country databases
use strict;
use warnings;

use File::Path qw(make_path);
use MaxMind::DB::Writer::Tree;

my $dir = shift or die "usage: $0 OUTPUT-FOLDER\n";
make_path($dir);

my %types = (
    country            => 'map',
    registered_country => 'map',
    iso_code           => 'utf8_string',
    geoname_id         => 'uint32',
    names              => 'map',
    en                 => 'utf8_string',
    continent          => 'map',
    code               => 'utf8_string',
    country_code       => 'utf8_string',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => 'GeoLite2-Country',
    languages             => ['en'],
    description           => { en => 'Vexmoor test countries' },
    alias_ipv6_to_ipv4    => 1,
    # Loopback, private and documentation networks are reserved; the writer
    # drops them unless told otherwise.
    remove_reserved_networks => 0,
    map_key_type_callback => sub { $types{ $_[0] } // die "no type for key $_[0]\n" },
);

# A full record as the published country databases have it.
$tree->insert_network(
    '198.51.100.0/24',
    {
        continent => { code => 'EU', names => { en => 'Europe' } },
        country   => { geoname_id => 2921044, iso_code => 'DE', names => { en => 'Germany' } },
        registered_country => { geoname_id => 2921044, iso_code => 'DE' },
    }
);
# A found record that names no country.
$tree->insert_network('203.0.113.0/24', { continent => { code => 'EU' } });
# A country part without a code.
$tree->insert_network('203.0.113.128/25', { country => { geoname_id => 1 } });
# A listed loopback address keeps the code the database gives it.
$tree->insert_network('127.0.0.2/32', { country => { iso_code => 'US' } });
# A listed private address likewise.
$tree->insert_network('192.168.7.0/24', { country => { iso_code => 'FR' } });

# Both layouts in one record: the code under country wins.
$tree->insert_network('192.0.2.0/26', { country => { iso_code => 'DE' }, country_code => 'FR' });
# A country part without a code, and a code at the top.
$tree->insert_network('192.0.2.64/26', { country => { geoname_id => 1 }, country_code => 'NL' });

my $good = "$dir/test-country.mmdb";
open my $fh, '>:raw', $good or die "cannot write $good: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot write $good: $!\n";

# The first node of the tree starts every lookup. Both of its 24-bit records
# become 0xFFFFFF, a node number far beyond the end of this small file.
open $fh, '<:raw', $good or die "cannot read $good: $!\n";
my $bytes = do { local $/; <$fh> };
close $fh;
die "$good is too large to damage this way\n" if length($bytes) >= 0xFFFFFF;
substr($bytes, 0, 6) = "\xFF" x 6;

my $corrupt = "$dir/test-country-corrupt.mmdb";
open $fh, '>:raw', $corrupt or die "cannot write $corrupt: $!\n";
print {$fh} $bytes;
close $fh or die "cannot write $corrupt: $!\n";

# The flat layout. Here "country" is the country's name as text, as some of
# these databases have it: a text where the GeoLite2 layout has a map.
my %flatTypes = (
    country_code   => 'utf8_string',
    country        => 'utf8_string',
    continent_code => 'utf8_string',
);
my $flat = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => 'country-flat',
    languages             => ['en'],
    description           => { en => 'Vexmoor test countries, flat layout' },
    alias_ipv6_to_ipv4    => 1,
    remove_reserved_networks => 0,
    map_key_type_callback => sub { $flatTypes{ $_[0] } // die "no type for key $_[0]\n" },
);
$flat->insert_network('198.51.100.0/24', { country_code => 'BR' });
$flat->insert_network('203.0.113.0/25', { country_code => 'NL', country => 'Netherlands' });
# A found record that names no country.
$flat->insert_network('203.0.113.128/25', { continent_code => 'EU' });
# An empty code.
$flat->insert_network('192.0.2.0/24', { country_code => '' });

my $flatFile = "$dir/test-country-flat.mmdb";
open $fh, '>:raw', $flatFile or die "cannot write $flatFile: $!\n";
$flat->write_tree($fh);
close $fh or die "cannot write $flatFile: $!\n";
