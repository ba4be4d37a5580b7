#!/usr/bin/perl
# Writes the package's settings file /etc/vexmoor/Vexmoor.ini: the starter
# settings of scripts/starter-settings.pl with absolute names in the
# package's folders, the values a service runs with, and no server, so the
# operator lists the servers before enabling the unit.
#
#   perl packaging/conffile.pl OUTPUT.ini
use strict;
use warnings;
use utf8;
use File::Basename qw(dirname basename);
use File::Temp qw(tempdir);

@ARGV == 1 or die "usage: $0 OUTPUT.ini\n";
my ($output) = @ARGV;

my $share = '/usr/share/vexmoor';
my $pages = '/var/www/vexmoor';
my $state = '/var/lib/vexmoor';

my $dir = tempdir(CLEANUP => 1);
my $starter = "$dir/Vexmoor.ini";
system('perl', dirname($0) . '/../scripts/starter-settings.pl', $starter) == 0
    or die "the starter settings could not be written\n";
open my $in, '<:raw:encoding(UTF-8)', $starter or die "cannot read $starter: $!\n";
my $text = do { local $/; <$in> };
close $in;
$text =~ s/^\x{FEFF}//;

my @lines = grep { $_ ne '' } split /\r?\n/, $text;
$lines[0] eq '[Vexmoor]' or die "unexpected starter settings: $lines[0]\n";
my @keys;
my %values;
for my $line (@lines[1 .. $#lines]) {
    my ($key, $value) = $line =~ /^([^=]+)=(.*)$/ or die "unexpected line: $line\n";
    push @keys, $key;
    $values{$key} = $value;
}

# File names the starter keeps relative to its working folder, and the
# starter's own name for the store and the JSON file when it has them.
my %fixed = (
    ItemIn  => "$share/templates/item.html",
    MainIn  => "$share/templates/main.html",
    MainOut => "$pages/servers.html",
    PageIn  => "$share/templates/page.html",
    PageOut => "$pages/{host}.html",
    Codes   => "$pages/flags/{cclow}.png",
    Preview => "$pages/maps/{map}.png",
    Server  => '',
    Parallel => 64,
    Timeout => 3,
    Charset => 1,
    State   => "$state/" . basename($values{State} // 'state.db'),
    JsonOut => "$pages/" . basename($values{JsonOut} // 'servers.json'),
    LightOut => "$pages/" . basename($values{LightOut} // 'servers-light.json'),
    ClientList => "$pages/" . basename($values{ClientList} // 'servers.txt'),
    PlayersOut => "$pages/" . basename($values{PlayersOut} // 'players.json'),
);
for my $key (qw(Parallel Timeout Charset State JsonOut LightOut ClientList PlayersOut)) {
    push @keys, $key unless exists $values{$key};
}
%values = (%values, %fixed);

my %notes = (
    ItemIn => [
        'The templates. To change them, copy them to /etc/vexmoor/ and name the',
        'copies here.',
    ],
    MainOut => [
        "The pages, written into $pages: publish that folder (see",
        '/usr/share/doc/vexmoor/README.Debian). style.css, flags/ and maps/ there',
        "link to $share/www/; put a file of your own in a link's place",
        'to change it.',
    ],
    Server => [
        'The servers to poll: host names or addresses, ":port" after them when the',
        'port is not 27910, separated by commas. List them, then enable the unit:',
        '  systemctl enable --now vexmoor',
        'After later changes: systemctl reload vexmoor',
        'Server=q2.example.org,192.0.2.10:27911',
    ],
    State => ["The store of scores and histories, kept across restarts."],
    ClientList => [
        "The servers that answered, for the game's own server browser: a plain",
        'list here and its binary form beside it (servers.bin). In Q2PRO:',
        '  pushmenu servers "+https://servers.example.org/servers.bin"',
    ],
);

my $body = "; Settings of the vexmoor service (vexmoor-headless). The program reads\n"
    . "; them at start and at \"systemctl reload vexmoor\"; it never writes them.\n"
    . "; GeoLite2-Country.mmdb beside this file is the country database.\n"
    . "[Vexmoor]\n";
for my $key (@keys) {
    $body .= join('', map { "; $_\n" } @{ $notes{$key} }) if $notes{$key};
    $body .= "$key=$values{$key}\n";
}

# Off until the operator names them: commented examples.
$body .= "; Metrics in the Prometheus text format after every cycle, for\n"
    . "; node_exporter's textfile collector (its --collector.textfile.directory):\n"
    . "; The unit writes only its own folders: let it write there with\n"
    . "; \"systemctl edit vexmoor\" ([Service] ReadWritePaths=/var/lib/prometheus/node-exporter).\n"
    . ";MetricsOut=/var/lib/prometheus/node-exporter/vexmoor.prom\n"
    . "; Chat notifications: a server comes online, goes offline, fills up or\n"
    . "; changes its map while players are on. The URL must be https; its path\n"
    . "; is a secret and is never logged; this file is root:vexmoor 0640 for it.\n"
    . "; HookPlayers=0: full at the server's limit.\n"
    . ";HookUrl=https://chat.example.org/api/webhooks/ID/TOKEN\n"
    . ";HookIn=$share/templates/chat-hook.json\n"
    . ";HookEvents=online,offline,full,map\n"
    . ";HookPlayers=0\n"
    . "; A server's online and offline post at most once in this many minutes.\n"
    . ";HookQuiet=10\n"
    . "; Players told when they come on, case and accents aside, * for any characters.\n"
    . ";HookWatch=Zoe,[clan]*\n"
    . "; One status message kept up to date in the chat by editing it (its id\n"
    . "; is kept in the store; without one each run posts a new message).\n"
    . ";HookBoard=$share/templates/chat-board.json\n";
# Finding servers beyond the list, off until the operator turns it on.
$body .= "; Servers found beyond the list: master servers asked at each cycle\n"
    . "; (host[:port], port 27900 when none is given), addresses never polled\n"
    . "; when a master names them (address, address:port or a range such as\n"
    . "; 192.0.2.0/24), the most servers masters may add (1 to 100000; also the\n"
    . "; most kept of one master's answer, which is read up to 64 KiB + 24 bytes\n"
    . "; a server), and the UDP port on which this program is a master itself\n"
    . "; (0 off). Game servers register with \"setmaster this.host:27900\"; allow\n"
    . "; that port in the firewall. With Masters or MasterPort set, Server= may be\n"
    . "; empty: only the servers found are polled. Nothing is sent to a found\n"
    . "; server at a port below 1024, loopback, link-local, multicast, 240/4, a\n"
    . "; broadcast address, this machine's own ports, or a private range (unless\n"
    . "; the master is in one); the cycle's summary counts those as dropped.\n"
    . "; The master port reads at most 2000 datagrams a second; a heartbeat's\n"
    . "; sender is listed only once it has answered a probe and a poll from random\n"
    . "; ports, and a shutdown only counts when its probe goes unanswered. All its\n"
    . "; answers share MasterBudget bytes a second (65536: over any 10 s at most\n"
    . "; 640 KB plus one answer, whoever asks), and each address gets 4 query and\n"
    . "; 4 ping answers a minute (docs/masters.md of the sources says more).\n"
    . ";Masters=master.example.org\n"
    . ";Exclude=192.0.2.66,192.0.2.67:27910,198.51.100.0/24\n"
    . ";MaxServers=5000\n"
    . ";MasterPort=27900\n"
    . ";MasterBudget=65536\n";

open my $out, '>:raw:encoding(UTF-8)', $output or die "cannot write $output: $!\n";
print {$out} $body;
close $out or die "cannot write $output: $!\n";
