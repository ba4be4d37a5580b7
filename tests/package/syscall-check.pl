#!/usr/bin/perl
# Checks a system call trace (strace -f) against a unit's SystemCallFilter=
# and RestrictAddressFamilies=, as systemd would apply them, and against the
# calls that directives such as ProtectClock= refuse: every call the traced
# run made is allowed, and every socket it opened is of an allowed family.
# The groups (@system-service, ...) come from systemd-analyze. (A
# personality() call that keeps the personality, allowed by LockPersonality=,
# counts as refused here.)
#
#   perl syscall-check.pl UNIT TRACE
use strict;
use warnings;

@ARGV == 2 or die "usage: $0 UNIT TRACE\n";
my ($unit, $trace) = @ARGV;

# Every group of this systemd, its members, groups included.
my %groups;
my $current;
open my $list, '-|', 'systemd-analyze syscall-filter 2>/dev/null' or die "systemd-analyze: $!\n";
while (<$list>) {
    if (/^(@\S+)/) {
        $current = $1;
        $groups{$current} = [];
    } elsif ($current && /^\s+([@\w]\S*)\s*$/) {
        push @{ $groups{$current} }, $1;
    }
}
close $list or die "systemd-analyze syscall-filter failed\n";

sub Expand {
    my ($name, $seen) = @_;
    return ($name) unless $name =~ /^@/;
    die "unknown group $name\n" unless $groups{$name};
    return () if $seen->{$name}++;
    return map { Expand($_, $seen) } @{ $groups{$name} };
}

my %barred = (
    ProtectClock         => ['@clock'],
    ProtectKernelModules => ['@module'],
    ProtectKernelLogs    => ['syslog'],
    PrivateDevices       => ['@raw-io'],
    ProtectHostname      => ['sethostname', 'setdomainname'],
    LockPersonality      => ['personality'],
    RestrictNamespaces   => ['unshare', 'setns'],
);
my (%allowed, %denied, %families);
my $filtered = 0;
open my $in, '<', $unit or die "cannot read $unit: $!\n";
while (<$in>) {
    if (/^SystemCallFilter=(~?)(.*)$/) {
        my ($deny, $names) = ($1, $2);
        my $set = $deny ? \%denied : \%allowed;
        $filtered = 1 unless $deny;
        $set->{$_} = 1 for map { Expand($_, {}) } split ' ', $names;
    } elsif (/^(\w+)=yes$/ && $barred{$1}) {
        # Directives that also refuse system calls.
        $denied{$_} = 1 for map { Expand($_, {}) } @{ $barred{$1} };
    } elsif (/^RestrictAddressFamilies=(.*)$/) {
        $families{$_} = 1 for split ' ', $1;
    }
}
close $in;
$filtered or die "$unit has no SystemCallFilter= list of allowed calls\n";
# systemd always permits the calls of @default.
$allowed{$_} = 1 for Expand('@default', {});

my (%calls, %used);
open my $log, '<', $trace or die "cannot read $trace: $!\n";
while (<$log>) {
    # "1234  name(args" or "1234  <... name resumed>"; signals and exits
    # are no calls.
    next unless /^\d+\s+([a-z_][a-z0-9_]*)\(/;
    $calls{$1}++;
    $used{$1} = 1 if /^\d+\s+socket\((AF_\w+)/;
}
close $log;
keys %calls or die "$trace holds no system call\n";

my @refused = grep { !$allowed{$_} || $denied{$_} } sort keys %calls;
my @families = grep { !$families{$_} } sort keys %used;
print scalar(keys %calls), " different system calls; sockets: ", join(' ', sort keys %used), "\n";
if (@refused || @families) {
    print "refused by the unit's SystemCallFilter=: @refused\n" if @refused;
    print "refused by the unit's RestrictAddressFamilies=: @families\n" if @families;
    exit 1;
}
