#!/usr/bin/env bash
# Checks the Debian package built by packaging/build-deb.sh:
#
#   - lintian finds no error and no warning;
#   - installed by dpkg in a private mount namespace, where /etc, /usr and
#     /var are overlays on a throwaway folder (the machine's own stay as
#     they are) and the network holds only the loopback device: the files
#     lie where docs/operating.md says, the user exists, the unit is not enabled,
#     systemd-analyze verifies the unit and rates its exposure at 2.0 or
#     below;
#   - the unit's ExecStart, run as the unit's user with what of the unit's
#     sandbox can be had without systemd (read-only system, /sys included,
#     with the two writable folders, no home folders, a private /tmp, only the pseudo devices in /dev,
#     /proc with other processes hidden and only the process's own
#     entries, no new privileges, no capabilities, no writable executable
#     memory), polls fake servers on
#     127.0.0.1, one of them by the name "localhost", and writes the pages,
#     with the flags and the country database in place; its system calls
#     and sockets, traced, all pass the unit's system-call filter and
#     address families; SIGHUP (the unit's reload) reads the settings again;
#   - removing keeps the settings and the pages, purging removes them.
#
# Needs root for the namespaces; as another user it only runs lintian.
#
#   bash tests/package/test-package.sh build-test/vexmoor_*.deb
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
    inside=1
    shift
fi
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 PACKAGE.deb" >&2
    exit 2
fi
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

Fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ -z "${inside:-}" ]; then
    echo "== lintian"
    # Accepted below the warning level: hardening-no-bindnow and
    # hardening-no-fortify-functions (the build's own flags, not
    # dpkg-buildflags), package-supports-alternative-init-but-no-init.d-script
    # (systemd only), binary-has-unneeded-section.
    lintian --allow-root --fail-on error,warning "$deb" || Fail "lintian reports errors or warnings"

    if [ "$(id -u)" -ne 0 ]; then
        echo "Skipped the installation test: it needs root for its namespaces."
        exit 0
    fi
    if ! unshare --mount --net --pid --fork --mount-proc sh -c 'mount -t tmpfs none /tmp' 2>/dev/null; then
        echo "SKIPPED the installation test: this machine allows no private namespaces." >&2
        exit 0
    fi
    exec unshare --mount --net --pid --fork --mount-proc bash "$0" --inside "$deb"
fi

# ---- inside the private namespaces -------------------------------------

mount --make-rprivate /
ip link set lo up

work=$(mktemp -d)
mount -t tmpfs vexmoor-test "$work"
for dir in /etc /usr /var; do
    mkdir -p "$work/upper$dir" "$work/over$dir"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$work/upper$dir,workdir=$work/over$dir" "$dir"
done
# The maintainer scripts see no running systemd, so they leave the
# machine's own alone.
if [ -d /run/systemd ]; then mount -t tmpfs none /run/systemd; fi
mkdir "$work/test"
test=$work/test

echo "== dpkg -i"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$test/dpkg.log" 2>&1 || {
    cat "$test/dpkg.log" >&2
    Fail "dpkg -i failed"
}

share=/usr/share/vexmoor
pages=/var/www/vexmoor
state=/var/lib/vexmoor
ini=/etc/vexmoor/Vexmoor.ini
unit=/lib/systemd/system/vexmoor.service

for file in /usr/bin/vexmoor-headless "$ini" "$unit" /usr/lib/sysusers.d/vexmoor.conf \
    "$share"/templates/{item,main,page}.html "$share"/templates/chat-{hook,board}.json \
    "$share"/www/style.css "$share"/www/flags/unknown.png \
    "$share"/www/maps/unknown.png /usr/share/doc/vexmoor/copyright; do
    [ -f "$file" ] || Fail "$file is missing"
done
grep -q '^/etc/vexmoor/Vexmoor.ini$' /var/lib/dpkg/info/vexmoor.conffiles || Fail "$ini is no conffile"
getent passwd vexmoor >/dev/null || Fail "no user vexmoor"
# The settings may hold a webhook's token: the service's group reads them,
# nobody else.
[ "$(stat -c %U:%G:%a "$ini")" = root:vexmoor:640 ] || Fail "$ini: $(stat -c %U:%G:%a "$ini")"
for dir in "$pages" "$state"; do
    [ "$(stat -c %U:%G:%a "$dir")" = vexmoor:vexmoor:755 ] || Fail "$dir: $(stat -c %U:%G:%a "$dir")"
done
for asset in "$share"/www/*; do
    [ "$(readlink "$pages/${asset##*/}")" = "$asset" ] || Fail "$pages/${asset##*/} does not link to $asset"
done
if [ -e "$share/GeoLite2-Country.mmdb" ]; then
    [ "$(readlink -f /etc/vexmoor/GeoLite2-Country.mmdb)" = "$share/GeoLite2-Country.mmdb" ] ||
        Fail "/etc/vexmoor/GeoLite2-Country.mmdb does not lead to the country database"
    [ -e "$pages/flags/de.png" ] || Fail "the package has a country database but no country flags"
else
    echo "Note: this package was built without the country database."
fi
if compgen -G "/etc/systemd/system/*.wants/vexmoor.service" >/dev/null; then
    Fail "the unit is enabled before any server is listed"
fi

echo "== systemd-analyze"
# verify checks the unit's syntax, its executables and its dependencies.
if ! systemd-analyze verify "$unit" >"$test/verify.log" 2>&1 || [ -s "$test/verify.log" ]; then
    cat "$test/verify.log" >&2
    Fail "systemd-analyze verify reports problems"
fi
systemd-analyze security --offline=true --threshold=20 "$unit" >"$test/security.log" 2>&1 || {
    cat "$test/security.log" >&2
    Fail "the unit's exposure is above 2.0"
}
grep 'Overall exposure level' "$test/security.log"

echo "== the unit's ExecStart as the unit's user"
read -r -a ports < <(timeout 330 perl "$here/fake-q2-servers.pl" 3 300 & echo "$!" >"$test/fake.pid"; wait)
[ ${#ports[@]} -eq 3 ] || Fail "the fake servers did not start"
sed -i "s/^Server=.*/Server=127.0.0.1:${ports[0]},127.0.0.1:${ports[1]},localhost:${ports[2]}/" "$ini"

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$exec_start" ] || Fail "the unit has no ExecStart"
read -r -a command <<<"$exec_start"
working=$(sed -n 's/^WorkingDirectory=//p' "$unit")
[ "$(sed -n 's/^ReadWritePaths=//p' "$unit")" = "$pages" ] || Fail "ReadWritePaths= changed; update this test"
[ "$(sed -n 's/^StateDirectory=//p' "$unit")" = vexmoor ] || Fail "StateDirectory= changed; update this test"

# MemoryDenyWriteExecute as the kernel's own switch (prctl PR_SET_MDWE),
# where the system call's number is known here.
case "$(uname -m)" in
x86_64) prctl=157 ;;
aarch64) prctl=167 ;;
*) prctl= ;;
esac
if [ -n "$prctl" ] && ! perl -e "exit(syscall($prctl, 66, 0, 0, 0, 0) < 0)"; then
    echo "Note: this kernel has no PR_SET_MDWE; MemoryDenyWriteExecute= is not checked."
    prctl=
fi

# Runs a command in the sandbox, in place of the calling (sub)shell, so the
# process id stays the command's: ( Sandboxed COMMAND... ) or
# Sandboxed COMMAND... &
Sandboxed() {
    exec unshare --mount -- bash -c '
        set -e
        prctl=$1 working=$2 pages=$3 state=$4
        shift 4
        mount -t proc -o hidepid=invisible,subset=pid proc /proc
        mount -t tmpfs none /tmp
        # PrivateDevices: the pseudo devices only.
        mkdir /tmp/dev
        mount -t tmpfs -o mode=0755 none /tmp/dev
        for node in null zero full random urandom tty; do
            touch "/tmp/dev/$node"
            mount --bind "/dev/$node" "/tmp/dev/$node"
        done
        ln -s /proc/self/fd /tmp/dev/fd
        mkdir /tmp/dev/shm
        mount --move /tmp/dev /dev
        rmdir /tmp/dev
        # ProtectHome: no home folders.
        for home in /home /root /run/user; do
            if [ -d "$home" ]; then mount -t tmpfs -o mode=0000 none "$home"; fi
        done
        mount --bind "$pages" "$pages"
        mount --bind "$state" "$state"
        awk '\''{ print $5 }'\'' /proc/self/mountinfo | while read -r point; do
            case "$point" in
            /proc | /proc/* | /dev | /dev/* | /tmp | "$pages" | "$state") ;;
            *) mount -o remount,bind,ro "$point" 2>/dev/null || true ;;
            esac
        done
        cd "$working"
        umask 0022
        mdwe=()
        if [ -n "$prctl" ]; then
            mdwe=(perl -e "syscall($prctl, 65, 1, 0, 0, 0) == 0 or die qq(PR_SET_MDWE: \$!\n); exec { \$ARGV[0] } @ARGV or die")
        fi
        exec setpriv --reuid=vexmoor --regid=vexmoor --clear-groups --no-new-privs \
            --bounding-set=-all --inh-caps=-all "${mdwe[@]}" "$@"
    ' sandbox "$prctl" "$working" "$pages" "$state" "$@"
}

# The sandbox holds: only the two folders are writable, home folders, other
# processes and devices are hidden, and writable memory cannot become
# executable.
( Sandboxed sh -c "touch $pages/probe $state/probe" ) || Fail "the sandbox cannot write its own folders"
rm -f "$pages/probe" "$state/probe"
for dir in /etc/vexmoor-probe /usr/local/vexmoor-probe /var/tmp/vexmoor-probe; do
    install -d -o vexmoor -g vexmoor "$dir"
    if ( Sandboxed sh -c "touch $dir/probe" 2>/dev/null ); then Fail "the sandbox can write $dir"; fi
    rmdir "$dir"
done
if [ -d /home ] && ( Sandboxed ls /home >/dev/null 2>&1 ); then Fail "the sandbox sees /home"; fi
[ "$( (Sandboxed sh -c 'ls -d /proc/[0-9]*') | wc -l)" -le 2 ] || Fail "the sandbox sees other processes"
[ "$( (Sandboxed ls /dev) | tr '\n' ' ')" = "fd full null random shm tty urandom zero " ] ||
    Fail "the sandbox sees other devices"
if [ -n "$prctl" ]; then
    [ "$( (Sandboxed perl -e "print syscall($prctl, 66, 0, 0, 0, 0)") )" = 1 ] ||
        Fail "the sandbox allows writable executable memory"
fi

# Traced, so its system calls can be held against the unit's filter; strace
# opens the trace again as the unit's user.
install -m 0600 -o vexmoor /dev/null "$test/trace.log"
( Sandboxed strace -f -qq -o /dev/fd/3 -- "${command[@]}" --once --bind 127.0.0.1 ) \
    2>"$test/once.log" 3>>"$test/trace.log" || {
    cat "$test/once.log" >&2
    Fail "the unit's command failed"
}
cat "$test/once.log"
perl "$here/syscall-check.pl" "$unit" "$test/trace.log" || Fail "the unit's filters would refuse the run's system calls"
grep -q 'Cycle done: 3 servers, 3 online' "$test/once.log" || Fail "not every fake server answered"
if grep -E -i 'error|cannot|denied|failed' "$test/once.log"; then
    Fail "the run logged an error"
fi
# The main page and one page per server, readable by the web server.
for n in 1 2 3; do
    grep -q "Fake server $n" "$pages/servers.html" || Fail "servers.html lacks fake server $n"
    grep -l -F "Fake server $n" "$pages"/*.html | grep -q -v '/servers.html$' ||
        Fail "no page of fake server $n in $pages: $(ls "$pages")"
done
grep -q 'flags/unknown.png' "$pages/servers.html" || Fail "servers.html shows no flag"
for page in "$pages"/*.html; do
    # The players page is an asset as style.css is: a link into the package.
    if [ -L "$page" ]; then
        [ "$(readlink "$page")" = "$share/www/$(basename "$page")" ] || Fail "$page -> $(readlink "$page")"
        continue
    fi
    [ "$(stat -c %U:%a "$page")" = vexmoor:644 ] || Fail "$page: $(stat -c %U:%a "$page")"
done
[ -L "$pages/players.html" ] || Fail "no players page in $pages"
# The store and the JSON files exist once the program has those settings;
# whatever the run wrote lies in the two writable folders, as the user's.
stray=$(find "$work"/upper -user vexmoor -not -path "$work/upper$pages*" -not -path "$work/upper$state*")
[ -z "$stray" ] || Fail "written outside $pages and $state: $stray"
for file in "$state"/* "$pages"/servers.json "$pages"/servers-light.json "$pages"/servers.txt "$pages"/servers.bin \
    "$pages"/players.json; do
    if [ -e "$file" ]; then echo "Written: $file"; else echo "Note: no $file (the setting is not in this build)"; fi
done
# The lists for game clients: the three servers that answered, one
# address:port a line, and 6 bytes each in the binary one.
if [ -e "$pages/servers.txt" ]; then
    [ "$(grep -c -E '^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+$' "$pages/servers.txt")" = 3 ] ||
        Fail "servers.txt: $(cat "$pages/servers.txt")"
    [ "$(stat -c %s "$pages/servers.bin")" = 18 ] || Fail "servers.bin: $(stat -c %s "$pages/servers.bin") bytes"
fi
# The store and its write-ahead log are for the service alone; the pages
# and feeds stay readable by the web server.
for file in "$state"/*.db "$state"/*.db-wal "$state"/*.db-shm; do
    if [ -e "$file" ]; then
        [ "$(stat -c %U "$file")" = vexmoor ] && [ $(( 0$(stat -c %a "$file") & 07 )) -eq 0 ] ||
            Fail "$file: $(stat -c %U:%G:%a "$file"), readable by others"
    fi
done
compgen -G "$state/*.db" >/dev/null || Fail "no store in $state"
for file in "$pages"/servers.json "$pages"/servers-light.json "$pages"/servers.txt "$pages"/servers.bin \
    "$pages"/players.json; do
    if [ -e "$file" ]; then
        [ "$(stat -c %a "$file")" = 644 ] || Fail "$file: $(stat -c %U:%a "$file")"
    fi
done

echo "== reload (SIGHUP) and stop (SIGTERM)"
Sandboxed "${command[@]}" --bind 127.0.0.1 2>"$test/service.log" &
pid=$!
Wait() { # PATTERN: waits up to 60 s for a log line
    for _ in $(seq 600); do
        if grep -q "$1" "$test/service.log"; then return 0; fi
        sleep 0.1
    done
    cat "$test/service.log" >&2
    Fail "no \"$1\" in the log"
}
Wait 'Cycle done'
kill -HUP "$pid"
Wait 'Settings read again'
kill -TERM "$pid"
wait "$pid" || Fail "the service did not end with 0 at SIGTERM"
kill "$(cat "$test/fake.pid")" 2>/dev/null || true

echo "== dpkg -i again (an upgrade), dpkg -r, dpkg --purge"
rm "$pages/style.css"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$test/dpkg.log" 2>&1 || {
    cat "$test/dpkg.log" >&2
    Fail "installing over the installed package failed"
}
grep -q "^Server=127.0.0.1:${ports[0]}," "$ini" || Fail "the upgrade did not keep the edited settings"
[ "$(stat -c %U:%G:%a "$ini")" = root:vexmoor:640 ] || Fail "after the upgrade $ini: $(stat -c %U:%G:%a "$ini")"
[ -L "$pages/style.css" ] || Fail "the upgrade did not link the missing style.css again"
[ -f "$pages/servers.html" ] || Fail "the upgrade took the pages"
if compgen -G "/etc/systemd/system/*.wants/vexmoor.service" >/dev/null; then
    Fail "the upgrade enabled the unit"
fi

DEBIAN_FRONTEND=noninteractive dpkg -r vexmoor >"$test/dpkg.log" 2>&1 || {
    cat "$test/dpkg.log" >&2
    Fail "dpkg -r failed"
}
[ -f "$ini" ] && [ -f "$pages/servers.html" ] && [ -d "$state" ] || Fail "removing took the settings or the pages"
[ ! -e /usr/bin/vexmoor-headless ] || Fail "removing left the program"
DEBIAN_FRONTEND=noninteractive dpkg --purge vexmoor >"$test/dpkg.log" 2>&1 || {
    cat "$test/dpkg.log" >&2
    Fail "dpkg --purge failed"
}
for gone in /etc/vexmoor "$pages" "$state"; do
    [ ! -e "$gone" ] || Fail "purging left $gone"
done
echo "The package test passed."
