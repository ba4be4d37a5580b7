#!/usr/bin/perl
# Writes the smallest Quake II map (IBSP, version 38) a dedicated server
# loads and runs: one plane splits the world into a solid leaf and an empty
# one, the solid leaf holds one brush, the empty one the deathmatch spawn
# point. It has no faces, so it is no map to play, but the server's
# collision loader, its visibility and its areas find all they need.
#
#   perl make-q2-map.pl FILE.bsp
use strict;
use warnings;

@ARGV == 1 or die "usage: $0 FILE.bsp\n";
my ($file) = @ARGV;

my $entities = qq({\n"classname" "worldspawn"\n"message" "Vexmoor test map"\n}\n)
    . qq({\n"classname" "info_player_deathmatch"\n"origin" "0 0 0"\n}\n) . "\0";

# Lumps in the order of the file's directory; the empty ones stay empty.
my @lumps = (
    $entities,
    # planes: normal, dist, type (0 = facing +x)
    pack('f<4 l<', 1, 0, 0, 64, 0),
    '',    # vertexes
    # visibility: one cluster, its visible and audible rows at 12 and 13
    pack('l< l<2 C2', 1, 12, 13, 0xff, 0xff),
    # nodes: plane, front child leaf 0 (solid), back child leaf 1 (empty),
    # mins, maxs, first face, face count
    pack('l< l<2 s<3 s<3 S<2', 0, -1, -2, -4096, -4096, -4096, 4096, 4096, 4096, 0, 0),
    # texinfo: vecs[2][4], flags, value, texture[32], next
    pack('f<8 l< l< a32 l<', (0) x 8, 0, 0, 'e1u1/floor1_1', -1),
    '',    # faces
    '',    # lighting
    # leafs: contents, cluster, area, mins, maxs, first leaf face, leaf
    # faces, first leaf brush, leaf brushes
    pack('l< s< s< s<3 s<3 S<4', 1, -1, 0, 64, -4096, -4096, 4096, 4096, 4096, 0, 0, 0, 1)
        . pack('l< s< s< s<3 s<3 S<4', 0, 0, 1, -4096, -4096, -4096, 64, 4096, 4096, 0, 0, 0, 0),
    '',    # leaffaces
    pack('S<', 0),    # leafbrushes
    '',    # edges
    '',    # surfedges
    # models: mins, maxs, origin, head node, first face, face count
    pack('f<9 l<3', -4096, -4096, -4096, 4096, 4096, 4096, 0, 0, 0, 0, 0, 0),
    pack('l<3', 0, 1, 1),    # brushes: first side, sides, contents (solid)
    pack('S< s<', 0, 0),     # brushsides: plane, texinfo
    '',    # pop
    pack('l<2', 0, 0) x 2,    # areas: 0 is never used, 1 holds the empty leaf
    '',    # areaportals
);

my $header_size = 8 + 8 * @lumps;
my ($directory, $body) = ('', '');
for my $lump (@lumps) {
    $body .= "\0" x (-length($body) % 4);
    $directory .= pack('l<2', $header_size + length($body), length($lump));
    $body .= $lump;
}
open(my $out, '>:raw', $file) or die "cannot write $file: $!\n";
print $out 'IBSP', pack('l<', 38), $directory, $body;
close($out) or die "cannot write $file: $!\n";
