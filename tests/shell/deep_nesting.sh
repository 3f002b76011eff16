#!/bin/bash
# The real window's bridge against messages nested 100,000 deep (run through
# xvfb-run by ctest):   deep_nesting.sh TESTHOST X11-CLOSE PAGES-DIR
set -u
host=$1
closer=$2
pages=$3

tmp=$(mktemp -d /tmp/deep-nesting-XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
    [ -s "$tmp/engine.pid" ] && kill -9 "$(cat "$tmp/engine.pid")" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
mkdir -p "$HOME" "$tmp/work/app/binaries/jre/bin"
unset SEALDESK_LOG SEALDESK_LOG_STYLE
# A stand-in runtime that never binds the engine's port.
cat > "$tmp/work/app/binaries/jre/bin/java" <<EOS
#!/bin/sh
echo \$\$ > "$tmp/engine.pid"
exec sleep 300
EOS
chmod +x "$tmp/work/app/binaries/jre/bin/java"
: > "$tmp/work/app/binaries/quillcore.jar"
cd "$tmp/work" || exit 1

SEALDESK_TEST_PAGE=$pages/deep.html "$host" > "$tmp/out" 2> "$tmp/err" &
app_pid=$!
for ((i = 0; i < 600; i++)); do
    grep -qE "CONSOLE LOG (DONE|FAILED)" "$tmp/err" && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done

expect() { # NAME EXPECTED-JSON
    local got
    got=$(grep -F "CONSOLE LOG RESULT $1 " "$tmp/err" | sed 's/.*CONSOLE LOG RESULT [a-z_]* //')
    if [ "$got" = "$2" ]; then echo "ok - $1"; else echo "FAIL - $1: got [$got], want [$2]"; failures=$((failures + 1)); fi
}
refused='{"error":"IPC message is not a JSON object","ok":false}'
expect deep_args "$refused"
expect deep_unclosed "$refused"
expect deep_shell_call "$refused"
expect deep_bytes "$refused"
expect nested_within_limit '{"err":"invalid args `name` for command `greet`: invalid type: sequence, expected a string"}'
expect after '{"ok":"Hello, still here! Greetings from the signing desk."}'

if kill -0 "$app_pid" 2>/dev/null; then
    echo "ok - the window is still running"
    wid=$(xwininfo -root -tree | grep -F '"Corvane Sealdesk — Offline"' | awk '{print $1}' | head -n1)
    [ -n "$wid" ] && "$closer" "$wid"
    for ((i = 0; i < 200; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    wait "$app_pid"
    status=$?
    app_pid=
    if [ "$status" = 0 ]; then echo "ok - closed"; else echo "FAIL - exit status $status"; failures=$((failures + 1)); fi
else
    echo "FAIL - the window ended early"
    tail -20 "$tmp/err"
    failures=$((failures + 1))
fi
[ "$failures" = 0 ] || tail -5 "$tmp/err"
exit "$((failures > 0))"
