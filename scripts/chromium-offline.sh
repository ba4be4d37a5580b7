# shellcheck shell=bash
# Sourced by the scripts that show pages to headless Chromium. Sets browser
# to the Chromium on the PATH (empty when there is none) and defines
#   offline_isolation   sets isolate to the command that takes the network
#                       away; fails when no such namespace can be made here
#   run_offline CMD...  runs CMD that way, with only loopback up

# shellcheck disable=SC2034 # read by the scripts that source this one
browser=$(command -v chromium || command -v chromium-browser || command -v google-chrome || true)

# Chromium never runs with a network: as root in a network namespace of its
# own, else in a user namespace that maps this user to root inside it.
offline_isolation() {
    if unshare --net true 2>/dev/null; then
        isolate=(unshare --net)
    elif unshare -rn true 2>/dev/null; then
        isolate=(unshare -rn)
    else
        return 1
    fi
}

run_offline() {
    "${isolate[@]}" sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh "$@"
}
