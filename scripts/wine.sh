# Sourced by the scripts that run vrxport.exe under Wine: start_wine sets up
# a scratch prefix of its own with one server for the whole run; stop_wine
# ends the server and removes the prefix.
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
