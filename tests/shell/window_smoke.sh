#!/bin/bash
# Smoke runs of the real window under Xvfb (run through xvfb-run by ctest):
#   window_smoke.sh TESTHOST X11-CLOSE DRAG-FILES PAGES-DIR
# Run 1 opens the bridge test page, checks the window and closes it as a
# window manager would; run 2 drags files onto the window from outside; run 3
# reads what run 1 stored and exits through the process call; run 4 relaunches. A stand-in runtime plays the engine (it never binds a port),
# and a stand-in xdg-open records what would have been opened.
set -u

host=$1
closer=$2
dragger=$3
pages=$4

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp window-smoke
show_log() {
    local run
    for run in run1 run2 run3 run4; do
        echo "---- $run stderr"
        cat "$tmp/$run.err" 2>/dev/null
    done
}
has_line() { grep -qF -- "$2" "$1"; }
# The process id a stand-in writes into FILE, once it has (30 s at most).
pid_in() { # FILE
    local i
    for ((i = 0; i < 300; i++)); do
        [ -s "$1" ] && { cat "$1"; return 0; }
        sleep 0.1
    done
    return 1
}
# A process that was told to end is gone within 10 s.
went() { # PID
    local i
    for ((i = 0; i < 100; i++)); do
        gone "$1" && return 0
        sleep 0.1
    done
    return 1
}
title=$window_title
private_home
recording_opener
# The stand-in engine starts a child of its own: stopping the engine must stop both.
mkdir -p "$tmp/engine/jre/bin" "$tmp/work"
cat > "$tmp/engine/jre/bin/java" <<EOF
#!/bin/sh
echo \$\$ > "$tmp/engine.pid"
echo "stand-in engine \$*" >&2
sleep 300 &
echo \$! > "$tmp/child.pid"
wait
EOF
chmod +x "$tmp/engine/jre/bin/java"
manifest_only_jar "$tmp/engine/quillcore.jar"
cd "$tmp/work" || exit 1

start_app() { # PAGE RUN-NAME
    # The test build echoes the page's console among the log, on standard error.
    SEALDESK_TEST_PAGE=$pages/$1 "$host" > "$tmp/$2.out" 2> "$tmp/$2.err" &
    app_pid=$!
}
wait_app() { # seconds; sets app_status
    local i
    for ((i = 0; i < $1 * 10; i++)); do
        if ! kill -0 "$app_pid" 2>/dev/null; then
            wait "$app_pid"
            app_status=$?
            app_pid=
            return 0
        fi
        sleep 0.1
    done
    app_status=timeout
    return 1
}

# ---- run 1: the bridge, the window, closing it --------------------------------
# An archive write killed half-way left its unfinished file; another process still writes one.
signed=$HOME/CorvaneSealdesk/Signed
mkdir -p "$signed"
sh -c : &
ended=$!
wait "$ended"
: > "$signed/.partial-$ended-0"
: > "$signed/.partial-$$-1"
start_app bridge.html run1
if ! wait_for_text "$tmp/run1.err" "CONSOLE LOG DONE" 30; then
    fail "run1: the test page finished"
    cat "$tmp/run1.out" "$tmp/run1.err"
    exit 1
fi
for ((i = 0; i < 50; i++)); do [ -e "$signed/.partial-$ended-0" ] || break; sleep 0.1; done
check "run1: the start removed the unfinished file of an ended process" test ! -e "$signed/.partial-$ended-0"
check "run1: and kept the one of a running process" test -e "$signed/.partial-$$-1"

expect_result run1 shell '{"frozen":true,"namespaces":["core","event","opener","process","updater"],"replaceable":false}'
expect_result run1 greet '{"ok":"Hello, Xvfb! Greetings from the signing desk."}'
expect_result run1 greet_missing '{"err":"invalid args `name` for command `greet`: command greet missing required key name","type":"string"}'
expect_result run1 unknown '{"err":"Command no_such_command not found","type":"string"}'
expect_result run1 bytes '{"err":"invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a bytes payload","type":"string"}'
expect_result run1 set_title '{"err":"plugin:window|set_title not allowed","type":"string"}'
expect_result run1 open_path '{"err":"plugin:opener|open_path not allowed","type":"string"}'
expect_result run1 open_file_url '{"err":"Not allowed to open url file:///etc/passwd","type":"string"}'
expect_result run1 open_https '{"ok":null}'
expect_result run1 listen '{"ok":"function"}'
expect_result run1 frame_shell '"undefined"'
expect_result run1 frame_direct '{"error":"Command greet refused: not called from the application'"'"'s own page","ok":false}'
expect_result run1 ipc_get '{"error":"IPC calls are posted","ok":false}'
expect_result run1 ipc_no_nonce '{"error":"Command greet refused: not called from the application'"'"'s own page","ok":false}'
expect_result run1 ipc_bad_nonce '{"error":"Command greet refused: not called from the application'"'"'s own page","ok":false}'
expect_result run1 ipc_not_json '{"error":"IPC message is not a JSON object","ok":false}'
expect_result run1 storage '0'
expect_result run1 still_here '"sealdesk://localhost/__test__.html"'
for url in "https://example.org/docs?a=1" "https://example.org/blank" "http://example.org/ctrl" \
    "mailto:someone@example.org"; do
    wait_for_text "$tmp/opened" "$url" 5
done
sleep 0.5
opened=$(sort "$tmp/opened" 2>/dev/null)
want=$(printf '%s\n' "http://example.org/ctrl" "https://example.org/blank" "https://example.org/docs?a=1" \
    "mailto:someone@example.org" | sort)
if [ "$opened" = "$want" ]; then pass "run1: xdg-open got the allowed URLs and links, and nothing else"; else
    fail "run1: xdg-open got:
$opened"; fi

wid=$(xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}' | head -n1)
check "run1: a window titled '$title' exists" test -n "$wid"
if [ -n "$wid" ]; then
    info=$(xwininfo -id "$wid")
    hints=$(xprop -id "$wid" WM_NORMAL_HINTS)
    check "run1: the window is 1280 x 800" \
        bash -c 'grep -q "Width: 1280" <<<"$0" && grep -q "Height: 800" <<<"$0"' "$info"
    check "run1: the window is centred on the 1600 x 1000 screen" \
        bash -c 'grep -q "Absolute upper-left X:  160" <<<"$0" && grep -q "Absolute upper-left Y:  100" <<<"$0"' "$info"
    check "run1: the minimum size is 1024 x 700" grep -q "program specified minimum size: 1024 by 700" <<<"$hints"
    check "run1: the UTF-8 title carries the em dash" \
        grep -qF "_NET_WM_NAME(UTF8_STRING) = \"$title\"" <<<"$(xprop -id "$wid" _NET_WM_NAME)"
    if [ -n "${SEALDESK_SHOT_DIR:-}" ]; then
        mkdir -p "$SEALDESK_SHOT_DIR" && import -window root "$SEALDESK_SHOT_DIR/window-test-page.png"
    fi
fi

check "run1: web storage lives in the fixed folder" test -d "$XDG_DATA_HOME/com.corvane.sealdesk.offline/webview/storage"
engine=$(pid_in "$tmp/engine.pid")
child=$(pid_in "$tmp/child.pid")
check "run1: the engine was started" test -n "$engine"
check "run1: the engine's error output reaches the log" \
    wait_for_text "$tmp/run1.err" "[JAVA STDERR] stand-in engine -Dsigner.port=18899 -jar $tmp/engine/quillcore.jar" 30

[ -n "$wid" ] && "$closer" "$wid"
wait_app 20
check "run1: closing the window ends the application with code 0" test "$app_status" = 0
check "run1: the engine is gone" went "$engine"
check "run1: the engine's child is gone" went "$child"
# Two window events, each stopping the engine; the second finds none.
shutdown=$(grep -E "Window event triggered Java shutdown|Stopping Java engine|No Java process to stop|Java process killed" "$tmp/run1.err" |
    sed 's/.*\] [a-z_:]*: //' | sed 's/(PID was [0-9]*)/(PID was N)/')
expected="Window event triggered Java shutdown: CloseRequested { api: CloseRequestApi }
Stopping Java engine...
Java process killed (PID was N)
Window event triggered Java shutdown: Destroyed
Stopping Java engine...
No Java process to stop"
if [ "$shutdown" = "$expected" ]; then pass "run1: shutdown log"; else fail "run1: shutdown log:
$shutdown"; fi

# ---- run 2: files dragged from outside become shell events ----------------------
start_app drop.html run2
if wait_for_text "$tmp/run2.err" "CONSOLE LOG READY" 30; then
    : > "$tmp/a.pdf"
    : > "$tmp/b c.pdf"
    "$dragger" 800 500 "$tmp/a.pdf" "$tmp/b c.pdf"
    wait_for_text "$tmp/run2.err" "CONSOLE LOG AFTER" 10
    "$dragger" 800 500 --leave "$tmp/a.pdf"
    wait_for_text "$tmp/run2.err" "CONSOLE LOG EVENT drag-leave" 10
    events=$(grep -E "CONSOLE LOG (EVENT|AFTER)" "$tmp/run2.err" | sed 's/.*CONSOLE LOG //' | uniq)
    expected="EVENT drag-enter [\"$tmp/a.pdf\",\"$tmp/b c.pdf\"]
EVENT drag-over null
EVENT drag-drop [\"$tmp/a.pdf\",\"$tmp/b c.pdf\"]
AFTER sealdesk://localhost/__test__.html
EVENT drag-enter [\"$tmp/a.pdf\"]
EVENT drag-over null
EVENT drag-leave null"
    if [ "$events" = "$expected" ]; then pass "run2: drop and leave events, the page stays"; else fail "run2: drop events:
$events"; fi
else
    fail "run2: the drop page is ready"
fi
wid=$(xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}' | head -n1)
[ -n "$wid" ] && "$closer" "$wid"
wait_app 20
check "run2: closed" test "$app_status" = 0

# ---- run 3: storage survives, the process call stops the engine first -----------
rm -f "$tmp/engine.pid" "$tmp/child.pid"
start_app exit.html run3
# The page ends the application at Enter, once the engine and its child run.
wait_for_text "$tmp/run3.err" "CONSOLE LOG READY" 30 || fail "run3: the exit page is ready"
engine=$(pid_in "$tmp/engine.pid")
child=$(pid_in "$tmp/child.pid")
check "run3: the engine was started" test -n "$engine"
find_window || fail "run3: the window shows"
xdotool mousemove $((wx + 100)) $((wy + 100)) key Return
wait_app 30
check "run3: process.exit(7) ends the application with code 7" test "$app_status" = 7
expect_result run3 storage '1'
check "run3: the engine was stopped before the exit" has_line "$tmp/run3.err" "Java process killed (PID was $engine)"
check "run3: the engine is gone" went "$engine"
check "run3: the engine's child is gone" went "$child"
check "run3: no window event on this road" bash -c '! grep -q "Window event triggered" "$0"' "$tmp/run3.err"

# ---- run 4: relaunch stops the engine before the new instance starts -----------
start_app relaunch.html run4
wait_app 30
check "run4: the first instance ends with code 0" test "$app_status" = 0
if wait_for_text "$tmp/run4.err" "CONSOLE LOG RESULT relaunched 1" 30; then
    pass "run4: the new instance came up"
    for ((i = 0; i < 100; i++)); do
        [ "$(grep -c "Java process killed" "$tmp/run4.err")" -ge 2 ] && break
        sleep 0.1
    done
    # In order: first engine started, stopped, then the second instance starts.
    order=$(grep -E "Starting Corvane Sealdesk Offline|Java engine started, PID|Java process killed" "$tmp/run4.err" |
        sed 's/.*\] [a-z_:]*: //; s/[0-9][0-9]*)\{0,1\}$/N/')
    want="Starting Corvane Sealdesk Offline...
Java engine started, PID: N
Java process killed (PID was N
Starting Corvane Sealdesk Offline...
Java engine started, PID: N
Java process killed (PID was N"
    if [ "$order" = "$want" ]; then pass "run4: the engine stops before the new instance starts"; else
        fail "run4: order:
$order"; fi
else
    fail "run4: the new instance came up"
fi

window_done "window checks"
