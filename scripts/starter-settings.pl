#!/usr/bin/perl
# Writes the starter settings file of a working folder, tuned to the starter
# templates that scripts/run.sh lays out there:
#
#   templates/   item.html, main.html, page.html (read every cycle)
#   pages/       the published folder: servers.html, servers.json, one page
#                per server, style.css, servers.js, flags/ and maps/
#
# Paths are relative: the program resolves them against this file's folder
# (the store named by State too), whatever folder it is started in. The keys
# below the window's own are tuned too (Parallel, Timeout, Charset, JsonOut,
# State); every other value is the program's own default. The file
# lists every key in the order the program saves them, and its first save
# changes nothing but what the operator changed.
#
#   perl scripts/starter-settings.pl run/Vexmoor.ini
#
# A file that already exists is never replaced.
use strict;
use warnings;
use utf8;

@ARGV == 1 or die "usage: $0 OUTPUT.ini\n";
my ($output) = @ARGV;
die "$output exists; it is left as it is\n" if -e $output;

my @games = (
    'baseq2|https://en.wikipedia.org/wiki/Quake_II',
    '3zb2|https://github.com/yquake2/3zb2',
    'opentdm|https://github.com/opentdm/opentdm',
    'openffa|https://github.com/skullernet/openffa',
    'osp tourney dm|https://www.orangesmoothie.org/tourney/index.html',
    'action|https://github.com/actionquake/aq2-tng',
    'gtv|https://github.com/skullernet/q2pro',
    'lithium|https://quake.fandom.com/wiki/Special:Search?query=lithium',
);
my @mapNames = (
    (map { "q2dm$_" } 1 .. 8),
    (map { "q2ctf$_" } 1 .. 8),
    (map { "rdm$_" } 1 .. 14),
    (map { "xdm$_" } 1 .. 7),
    'city64', 'sewer64',
);
my @maps = map { "$_ https://quake.fandom.com/wiki/Special:Search?query=$_" } @mapNames;

# The keys in the program's saving order.
my @keys = (
    [ Port    => 29409 ],
    [ Ping    => 5 ],
    [ Error   => 0 ],
    [ ItemIn  => 'templates/item.html' ],
    [ MainIn  => 'templates/main.html' ],
    [ MainOut => 'pages/servers.html' ],
    [ PageIn  => 'templates/page.html' ],
    [ PageOut => 'pages/{host}.html' ],
    [ BadCode => 'unknown' ],
    # Tested for existence from this file's folder; the pages name the
    # image relative to themselves (flags/, maps/ beside them).
    [ Codes   => 'pages/flags/{cclow}.png' ],
    [ BadMap  => 'unknown' ],
    [ Preview => 'pages/maps/{map}.png' ],
    [ NA      => "\x{2014}" ],
    [ Gray    => 'class="gray"' ],
    # Inserted as they stand: the stylesheet colours the three classes and
    # dims the rows of servers that did not answer.
    [ Online  => '<span class="stat on">Online</span>' ],
    [ BadHost => '<span class="stat bad">Bad host</span>' ],
    [ Offline => '<span class="stat off">Offline</span>' ],
    [ Server  => EncodeList('tastyspleen.net') ],
    [ GameURL => EncodeList(@games) ],
    [ MapURL  => EncodeList(@maps) ],
    [ Type    => 1 ],
    # Keys the window does not show: 64 servers in their turn at once, and
    # 3 seconds for each stage of a turn, with lost requests sent again.
    [ Parallel => 64 ],
    [ Timeout  => 3 ],
    # Names as the game draws them; the JSON feed beside the main page.
    [ Charset => 1 ],
    [ JsonOut => 'pages/servers.json' ],
    # The store beside this file: best players, history and the graphs'
    # polls survive a restart.
    [ State   => 'vexmoor.db' ],
    # The light feed the list page fetches after every cycle to update
    # itself (main.html names it in data-feed).
    [ LightOut => 'pages/servers-light.json' ],
    # The servers that answered, for the game's own server browser: a
    # plain list and beside it its binary form, pages/servers.bin.
    [ ClientList => 'pages/servers.txt' ],
    # Every player of the last 30 days, from the store, for players.html.
    [ PlayersOut => 'pages/players.json' ],
    # Masters, Exclude, MaxServers, MasterPort and MasterBudget stay off: the program
    # rewrites this file on its first save and keeps no comment in it, so
    # they are shown here and in docs/masters.md instead. For example:
    #   Masters=master.example.org,192.0.2.1:27900
    #   Exclude=192.0.2.66,192.0.2.67:27910
    #   MaxServers=5000
    #   MasterPort=27900
    #   MasterBudget=65536
);

my $text = "[Vexmoor]\r\n";
$text .= "$_->[0]=$_->[1]\r\n" for @keys;
$text .= "\r\n";

# Written beside the target and renamed, so a failed run leaves no half file.
my $partial = "$output.part";
open my $out, '>:raw:encoding(UTF-8)', $partial or die "cannot write $partial: $!\n";
print {$out} "\x{FEFF}", $text;
close $out or die "cannot write $partial: $!\n";
rename $partial, $output or die "cannot rename $partial to $output: $!\n";

# The list codec of the settings file: lines joined by commas; a line that
# holds a blank, a control character, a comma or a double quote is quoted,
# its double quotes doubled.
sub EncodeList {
    my @lines = @_;
    return '' unless @lines;
    return '""' if @lines == 1 && $lines[0] eq '';
    return join ',', map { /[\x01-\x20,"]/ ? '"' . s/"/""/gr . '"' : $_ } @lines;
}
