#!/usr/bin/perl
# Quake II servers for the package test: COUNT UDP sockets on 127.0.0.1 and
# ephemeral ports, printed on one line. Each answers the ping with the ack
# and the status request with a print reply naming it "Fake server N" on
# q2dm1 with one player. It ends after SECONDS, so no run outlives its test.
#
#   perl fake-q2-servers.pl COUNT SECONDS
use strict;
use warnings;
use IO::Select;
use IO::Socket::INET;

@ARGV == 2 or die "usage: $0 COUNT SECONDS\n";
my ($count, $seconds) = @ARGV;

my $prefix = "\xff\xff\xff\xff";
my @sockets;
for my $n (1 .. $count) {
    push @sockets, IO::Socket::INET->new(Proto => 'udp', LocalAddr => '127.0.0.1', LocalPort => 0)
        or die "cannot bind 127.0.0.1: $!\n";
}
$| = 1;
print join(' ', map { $_->sockport } @sockets), "\n";

my %number = map { ($sockets[$_]->sockport => $_ + 1) } 0 .. $#sockets;
my $select = IO::Select->new(@sockets);
my $end = time + $seconds;
while (time < $end) {
    for my $socket ($select->can_read(1)) {
        my $from = $socket->recv(my $datagram, 2048) // next;
        my ($port, $address) = sockaddr_in($from);
        next unless inet_ntoa($address) eq '127.0.0.1';
        my $n = $number{ $socket->sockport };
        if ($datagram eq "${prefix}ping") {
            $socket->send("${prefix}ack", 0, $from);
        } elsif ($datagram eq "${prefix}status") {
            $socket->send("${prefix}print\n\\hostname\\Fake server $n\\mapname\\q2dm1\\maxclients\\8\n"
                    . "12 34 \"player$n\"\n", 0, $from);
        }
    }
}
