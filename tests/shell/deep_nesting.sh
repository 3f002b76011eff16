#!/bin/bash
# The real window's bridge against messages nested 100,000 deep (run through
# xvfb-run by ctest):   deep_nesting.sh TESTHOST X11-CLOSE PAGES-DIR
set -u
host=$1
closer=$2
pages=$3

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp deep-nesting
private_home
idle_engine

SEALDESK_TEST_PAGE=$pages/deep.html "$host" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!
for ((i = 0; i < 600; i++)); do
    grep -qE "CONSOLE LOG (DONE|FAILED)" "$tmp/app.err" && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done

refused='{"error":"IPC message is not a JSON object","ok":false}'
expect_result app deep_args "$refused"
expect_result app deep_unclosed "$refused"
expect_result app deep_shell_call "$refused"
expect_result app deep_bytes "$refused"
expect_result app nested_within_limit '{"err":"invalid args `name` for command `greet`: invalid type: sequence, expected a string"}'
expect_result app after '{"ok":"Hello, still here! Greetings from the signing desk."}'

if kill -0 "$app_pid" 2>/dev/null; then
    pass "the window is still running"
    find_window || give_up "the window shows"
    close_app
else
    give_up "the window ended early"
fi
window_done "deep nesting checks"
