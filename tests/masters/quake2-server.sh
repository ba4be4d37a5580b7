#!/usr/bin/env bash
# Debian's own Quake II server (q2ded of yamagi-quake2-core) and two
# Vexmoors, all on 127.0.0.1 in a private network namespace with only lo up:
#
#   - the game server, on a map made by make-q2-map.pl and told
#     "setmaster 127.0.0.1:27900", sends its heartbeat to the first
#     Vexmoor's MasterPort; that Vexmoor answers its ping, probes it and
#     polls it from ports of its own, registers it, and within 10 s of
#     setmaster serves it to quakestat -q2m (Debian's qstat) and shows it on
#     its pages and in its feed, found by "heartbeat", without waiting for
#     its next cycle (Ping=5 minutes);
#   - a second Vexmoor with Masters=127.0.0.1:27900 finds it there, polls it
#     and shows it, found as "master 127.0.0.1:27900";
#   - once the game server has shut down, its shutdown is checked with a
#     probe that goes unanswered, and the master serves it no more.
#
# Exits 77 (skipped) where the package is not there; scripts/test.sh fetches
# it from Debian's contrib with
#   bash scripts/unpack-deb.sh yamagi-quake2-core contrib
#
#   bash quake2-server.sh VEXMOOR_HEADLESS PACKAGE_FOLDER
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
Skip() {
    echo "SKIPPED: $*"
    exit 77
}
Fail() {
    echo "FAIL: $*" >&2
    # Inside, the logs so far.
    for log in ${logs:-}; do
        if [ -f "$log" ]; then
            echo "---- $log" >&2
            cat "$log" >&2
        fi
    done
    exit 1
}

if [ "${1:-}" != "--inside" ]; then
    if [ $# -ne 2 ]; then
        echo "usage: $0 VEXMOOR_HEADLESS PACKAGE_FOLDER" >&2
        exit 2
    fi
    headless=$(realpath "$1")
    engine=$2/usr/lib/yamagi-quake2
    [ -x "$engine/q2ded" ] ||
        Skip "Debian's yamagi-quake2-core (contrib) is not in $2; bash scripts/unpack-deb.sh yamagi-quake2-core contrib fetches it"
    command -v quakestat >/dev/null || Fail "quakestat is missing (Debian's qstat; scripts/test.sh installs it)"

    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # Everything the game server reads is copied where its user may read it.
    cp -R "$engine" "$work/engine"
    mkdir -p "$work/home/.yq2/baseq2/maps"
    perl "$here/make-q2-map.pl" "$work/home/.yq2/baseq2/maps/vx.bsp"
    chmod -R a+rX "$work"
    # The game server refuses to run as root. Run by root, it runs as
    # nobody; run by another user, that user is root of a user namespace of
    # its own (for the network namespace) and the game server runs as the
    # user again, in one more.
    if [ "$(id -u)" -eq 0 ]; then
        chown -R nobody:nogroup "$work/home"
        namespace=(unshare --net --pid --fork --kill-child --mount-proc)
    else
        namespace=(unshare --map-root-user --net --pid --fork --kill-child --mount-proc)
    fi
    # A new process namespace: whatever runs in it ends with the test.
    "${namespace[@]}" bash "$0" --inside "$headless" "$work" "$(id -u)" "$(id -g)"
    exit
fi

# ---- inside the network namespace --------------------------------------

headless=$2 work=$3 uid=$4 gid=$5
ip link set lo up
cd "$work"
logs="a.log q2ded.log quakestat.log b.log"

master=27900 game=27910
# The game server, started as an operator starts one, reads its console
# from a pipe. Its output is line-buffered into its log; with developer set
# it logs every connectionless packet, so the ping of the master's check
# shows up.
Q2ded() {
    local as
    if [ "$uid" -eq 0 ]; then
        as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    else
        as=(unshare --user --map-user="$uid" --map-group="$gid")
    fi
    exec env -i HOME="$work/home" PATH=/usr/bin:/bin "${as[@]}" stdbuf -oL -eL "$work/engine/q2ded" \
        +set developer 1 +set ip 127.0.0.1 +set port "$game" +set hostname "\"Vexmoor test server\"" \
        +set public 1 +set deathmatch 1 +map vx
}

# Templates with how each server was found.
printf '<tr><td>{name}</td><td>{addr}:{port}</td><td>{map}</td><td>{found}</td></tr>\n' >item.tpl
printf '<table>\n{embed}\n</table>\n' >main.tpl
printf '<h1>{name}</h1><p>{found}</p>\n' >page.tpl
# NAME PORT SERVER EXTRA: NAME.ini, whose pages go to NAME/.
# The first Vexmoor's listed server never answers; the second lists none and
# polls only what the master gives.
Settings() {
    mkdir -p "$1"
    printf '[Vexmoor]\nPort=%s\nPing=5\nItemIn=item.tpl\nMainIn=main.tpl\nPageIn=page.tpl\nMainOut=%s/servers.html\nPageOut=%s/{id}.html\nJsonOut=%s/servers.json\nServer=%s\nTimeout=1\nParallel=4\n%s\n' \
        "$2" "$1" "$1" "$1" "$3" "$4" >"$1.ini"
}
# Waits up to 30 s for a line of a log, as grep -E reads it.
Wait() { # LOG PATTERN [COUNT]
    local count=${3:-1}
    for _ in $(seq 300); do
        if [ "$(grep -c -E -- "$2" "$1" || true)" -ge "$count" ]; then return 0; fi
        sleep 0.1
    done
    Fail "no \"$2\" in $1"
}
# SERVERS.JSON FOUND: the game server is in the feed, online, as it names
# itself and as it was found.
Feed() {
    perl -MJSON::PP -e '
        my ($file, $id, $found) = @ARGV;
        open(my $in, "<:raw", $file) or die "cannot read $file: $!\n";
        my $feed = JSON::PP->new->decode(do { local $/; <$in> });
        my ($server) = grep { $_->{id} eq $id } @{ $feed->{servers} }
            or die "$file has no server $id\n";
        for (["status", "online"], ["name", "Vexmoor test server"], ["map", "vx"], ["found", $found]) {
            my ($key, $want) = @$_;
            $server->{$key} eq $want or die "$file: $id has $key \"$server->{$key}\", not \"$want\"\n";
        }' "$1" "127.0.0.1:$game" "$2" || Fail "the feed does not show the game server"
}

echo "== the first Vexmoor, a master on 127.0.0.1:$master"
Settings a 27950 127.0.0.1:27960 "MasterPort=$master"
"$headless" --config a.ini --bind 127.0.0.1 2>a.log &
a=$!
Wait a.log 'Cycle done'

echo "== the game server, on 127.0.0.1:$game"
mkfifo console
Q2ded <console >q2ded.log 2>&1 &
q2ded=$!
exec 3>console
Wait q2ded.log '^SpawnServer: vx'
# A server sends its heartbeat every five minutes, the first one some
# minutes after its map started; setmaster on its console sends one at once
# after pinging the master. The master then probes the game server (a
# ping), polls it (a ping and a status request), each from a port of its
# own, and registers it; a cycle begins at once, not after Ping minutes.
set_at=$(date +%s%N)
echo "setmaster 127.0.0.1:$master" >&3
Wait q2ded.log "^Ping acknowledge from \[127\.0\.0\.1\]:$master\$"
Wait q2ded.log '^Packet \[127\.0\.0\.1\]:[0-9]+ : status' 1

echo "== served within 10 s of setmaster"
# Wait LOG PATTERN within the 10 s from setmaster.
Within10() { # what, command...
    local what=$1
    shift
    while ! "$@" >/dev/null 2>&1; do
        [ $(($(date +%s%N) - set_at)) -lt 10000000000 ] || Fail "$what not within 10 s of setmaster"
        sleep 0.1
    done
}
Served() { quakestat -q2m "127.0.0.1:$master" -nh 2>/dev/null | grep -q -E "^Q2S +127\.0\.0\.1:$game "; }
OnPages() {
    grep 'Cycle done' a.log | tail -n 1 | grep -q ', 0 from masters, 1 from heartbeats, ' &&
        grep -q -F "<tr><td>Vexmoor test server</td><td>127.0.0.1:$game</td><td>vx</td><td>heartbeat</td></tr>" a/servers.html
}
Within10 "the master's query answer with the game server" Served
Within10 "the pages with the game server" OnPages
echo "served after $((($(date +%s%N) - set_at) / 1000000)) ms"
grep -q 'Master registered: 127\.0\.0\.1:'"$game" a.log || Fail "no registration told in a.log"
cat a.log
Feed a/servers.json heartbeat
grep -q -F "<tr><td>Vexmoor test server</td><td>127.0.0.1:$game</td><td>vx</td><td>heartbeat</td></tr>" a/servers.html ||
    Fail "a/servers.html does not show the game server: $(cat a/servers.html)"
grep -l -F '<h1>Vexmoor test server</h1><p>heartbeat</p>' a/*.html >/dev/null || Fail "no page of the game server in a/"

echo "== quakestat -q2m 127.0.0.1:$master"
quakestat -q2m "127.0.0.1:$master" >quakestat.log 2>&1 || true
cat quakestat.log
grep -q -E "^Q2M +127\.0\.0\.1:$master +1 servers" quakestat.log || Fail "quakestat finds not one server at the master"
grep -q -E "^Q2S +127\.0\.0\.1:$game +0/[0-9]+ .* vx .* Vexmoor test server$" quakestat.log ||
    Fail "quakestat does not list the game server"

echo "== the second Vexmoor, with Masters=127.0.0.1:$master"
Settings b 27951 "" "Masters=127.0.0.1:$master"
"$headless" --config b.ini --bind 127.0.0.1 --once 2>b.log || Fail "the second Vexmoor failed"
cat b.log
grep -q ', 1 from masters, 0 from heartbeats, ' b.log || Fail "the second Vexmoor did not poll the game server"
Feed b/servers.json "master 127.0.0.1:$master"
grep -q -F "<tr><td>Vexmoor test server</td><td>127.0.0.1:$game</td><td>vx</td><td>master 127.0.0.1:$master</td></tr>" b/servers.html ||
    Fail "b/servers.html does not show the game server: $(cat b/servers.html)"

echo "== the game server shuts down"
echo quit >&3
wait "$q2ded" || Fail "the game server did not end with 0 at quit"
grep -q 'shutting down' q2ded.log || Fail "the game server did not shut down: $(cat q2ded.log)"
# Its shutdown is checked with a probe, which goes unanswered: then it is
# served no more.
Wait a.log "^.*Master shutdown: 127\.0\.0\.1:$game"
quakestat -q2m "127.0.0.1:$master" >quakestat.log 2>&1 || true
cat quakestat.log
grep -q -E "^Q2M +127\.0\.0\.1:$master +0 servers" quakestat.log || Fail "the master still serves the game server"

kill -TERM "$a"
wait "$a" || Fail "the first Vexmoor did not end with 0 at SIGTERM"
if grep -E -i 'error|cannot|denied|failed' a.log b.log; then Fail "a Vexmoor logged an error"; fi
echo "The game server test passed."
