# Sourced by the scripts that run vrxport.exe under Wine: start_wine sets up
# a scratch prefix of its own with one server for the whole run; stop_wine
# ends the server and removes the prefix.

# Wine maps a page of its own at a fixed address as each process starts.
# Where the kernel lays a process out at random, about one start in some
# thousands finds that address taken and ends with status 1 before the
# program runs ("failed to map the shared user data"), which a test takes
# for the tool's own failure. A script that runs Wine calls this first, with
# its arguments: it starts again with the layout fixed, which every process
# it starts inherits. Where that cannot be had, it goes on as it is.
run_with_fixed_layout() {
    local no_randomize=$((0x0040000)) personality
    personality=$(</proc/self/personality)
    (((0x$personality & no_randomize) == 0)) || return 0
    setarch "$(uname -m)" -R true 2>/dev/null || return 0
    exec setarch "$(uname -m)" -R "$BASH" "$0" "$@"
}
start_wine() {
    WINEPREFIX=$(mktemp -d)
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    echo "== Wine prefix in $WINEPREFIX"
    # Started anew for each run of the tool, the server would cost a second
    # or more each time. Wine's own services start with the prefix and stay
    # with the server; they must not inherit the standard streams of a test,
    # which would then never see them closed.
    wineserver -p
    wineboot -i </dev/null >/dev/null 2>&1
}

stop_wine() {
    [ -n "${WINEPREFIX:-}" ] || return 0
    wineserver -k 2>/dev/null || true
    wineserver -w || true
    rm -rf "$WINEPREFIX"
    unset WINEPREFIX
}
