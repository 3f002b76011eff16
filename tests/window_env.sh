# What the scripts that drive the real window share; sourced after checks.sh.
# Call window_tmp first: everything else works inside its $tmp.
#   window_tmp NAME      a private folder $tmp, removed at exit together with the
#                        application ($app_pid) and any stand-in engine still running;
#                        the test build looks for the engine in $tmp/engine only
#                        (SEALDESK_TEST_ENGINE_DIR), where nothing is until a script lays it out
#   private_home         HOME and the XDG folders inside $tmp, and no log settings from outside
#   idle_engine [SECS]   a runtime in $tmp/engine that only runs until it is stopped
#                        (it never binds the engine's port); cds to $tmp/work
#   standin_runtime ENGINE, recording_opener   the stand-in engine; an xdg-open that notes its calls
#   installed_copy APP   a copy of APP in $tmp/install with $tmp/engine beside it as binaries/,
#                        as installed (for the application itself, which has no test hooks)
#   needs TOOL...        gives up unless every tool is installed
#   give_up NAME         fails NAME, shows the application's output (show_log) and exits
#   find_window [W H]    waits for the window (at W x H when given): window, geometry, wx, wy
#   settle NAME SECONDS TEST..., still NAME   the window's picture once it holds still
#   report TAG NTH SECONDS, field KEY..., click "[x, y]", close_app, wait_app (sets app_status)
# A script may define cleanup_more (run at exit) and show_log (what give_up shows).

window_title='Corvane Sealdesk — Offline'

window_tmp() { # NAME
    tmp=$(mktemp -d "/tmp/$1-XXXXXX")
    app_pid=
    export SEALDESK_TEST_ENGINE_DIR=$tmp/engine
    trap window_cleanup EXIT
    trap "exit 1" TERM INT # so a time limit still cleans up
}
window_cleanup() {
    local f pid
    [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
    for f in "$tmp/engine.pid" "$tmp/child.pid"; do
        [ -s "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null
    done
    # The stand-in engine writes its own pid first in its log.
    if [ -s "$tmp/engine.log" ]; then
        pid=$(head -1 "$tmp/engine.log" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
        [ -n "$pid" ] && kill "$pid" 2>/dev/null
    fi
    declare -F cleanup_more > /dev/null && cleanup_more
    rm -rf "$tmp"
}

show_log() { tail -n 60 "$tmp/app.err" 2>/dev/null; }
give_up() { # NAME
    fail "$1"
    echo "---- application output"
    show_log
    exit 1
}
needs() { # TOOL...
    local tool
    for tool in "$@"; do
        command -v "$tool" > /dev/null || give_up "$tool is installed"
    done
}

private_home() {
    export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
    unset SEALDESK_LOG SEALDESK_LOG_STYLE
    mkdir -p "$HOME" "$XDG_CONFIG_HOME/gtk-3.0"
    # A caret that does not blink lets a still page give identical grabs.
    printf '[Settings]\ngtk-cursor-blink = false\n' > "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
    db=$XDG_DATA_HOME/CorvaneOfflineSigner/app.db
}

# An archive that the engine lookup takes: a jar whose manifest names no library to find.
manifest_only_jar() { # PATH
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n")' "$1"
}

idle_engine() { # [SECONDS]
    mkdir -p "$tmp/engine/jre/bin" "$tmp/work"
    printf '#!/bin/sh\necho $$ > "%s/engine.pid"\nexec sleep %s\n' "$tmp" "${1:-300}" > "$tmp/engine/jre/bin/java"
    chmod +x "$tmp/engine/jre/bin/java"
    manifest_only_jar "$tmp/engine/quillcore.jar"
    cd "$tmp/work" || exit 1
}

# A runtime whose "java" starts ENGINE, the stand-in engine, instead; it logs
# to $tmp/engine.log. Does not cd.
standin_runtime() { # ENGINE
    mkdir -p "$tmp/engine/jre/bin" "$tmp/work"
    printf '#!/bin/sh\nexec "%s" "$@"\n' "$1" > "$tmp/engine/jre/bin/java"
    chmod +x "$tmp/engine/jre/bin/java"
    manifest_only_jar "$tmp/engine/quillcore.jar"
    export STANDIN_ENGINE_LOG=$tmp/engine.log
}

# Prints the path of a copy of APP laid out as installed: the engine is looked
# for beside the program, and $tmp/engine is there as binaries/.
installed_copy() { # APP
    mkdir -p "$tmp/install" "$tmp/engine"
    ln -s "$tmp/engine" "$tmp/install/binaries"
    ln "$1" "$tmp/install/" 2>/dev/null || cp "$1" "$tmp/install/" || exit 1
    echo "$tmp/install/$(basename "$1")"
}

# A stand-in xdg-open, first on PATH, that notes each call's arguments in $tmp/opened.
recording_opener() {
    mkdir -p "$tmp/bin"
    printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$tmp" > "$tmp/bin/xdg-open"
    chmod +x "$tmp/bin/xdg-open"
    export PATH=$tmp/bin:$PATH
}

gone() { # PID: no such process, or a zombie waiting for its parent
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
    [ -z "$state" ] || [ "$state" = Z ]
}

# ---- the window and its picture ----------------------------------------------------------
geometry=
wx=0
wy=0
window=
find_window() { # [WIDTH HEIGHT]
    local wid= i
    for ((i = 0; i < 200; i++)); do
        wid=$(xdotool search --onlyvisible --name "^$window_title\$" 2>/dev/null | head -n1)
        [ -n "$wid" ] && break
        [ -n "$app_pid" ] && ! kill -0 "$app_pid" 2>/dev/null && return 1
        sleep 0.1
    done
    [ -n "$wid" ] || return 1
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    if [ $# -eq 2 ]; then
        xdotool windowsize "$wid" "$1" "$2"
        for ((i = 0; i < 50; i++)); do
            eval "$(xdotool getwindowgeometry --shell "$wid")"
            [ "${WIDTH}x${HEIGHT}" = "$1x$2" ] && break
            sleep 0.1
        done
    fi
    geometry=${WIDTH}x${HEIGHT}+${X}+${Y}
    wx=$X
    wy=$Y
    window=$wid
}
# Closes the window as a window manager would: the application must end, with
# code 0 (a crash on the way out is a fault too), within 30 s.
close_app() { # [LABEL]
    "$closer" "$window"
    wait_app
    check "closing the window ends the application with code 0${1:+ ($1)}" test "$app_status" = 0
}
# Waits for the application to end (30 s at most, then it is killed); sets app_status.
wait_app() {
    local i
    for ((i = 0; i < 300; i++)); do
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    app_status=$?
    app_pid=
}

grab() { import -silent -window root -crop "$geometry" +repage "$1"; }
# Two grabs in a row that differ by fewer than $still_pixels pixels beyond
# $still_fuzz show a window that holds still.
still_fuzz=2%
still_pixels=50
pixels_apart() { # A B
    compare -metric AE -fuzz "$still_fuzz" "$1" "$2" null: 2>&1 | awk '{printf "%d", $1}'
}
# More than 2% of the window changed since the picture A.
changed_from() { [ "$(pixels_apart "$1" "$2")" -gt 20000 ]; }
# A copy of a picture for a person to look at, as
# $SEALDESK_SHOT_DIR/$shot_prefix-NAME.png when both are set.
shot_prefix=window
keep_picture() { # FILE NAME
    [ -n "${SEALDESK_SHOT_DIR:-}" ] && [ -n "$shot_prefix" ] || return 0
    mkdir -p "$SEALDESK_SHOT_DIR" && cp "$1" "$SEALDESK_SHOT_DIR/$shot_prefix-$2.png"
}

# Waits up to SECONDS for the window to hold still on a picture for which every
# test holds (a function given the picture, or "changed_from:PICTURE") and keeps
# it as $tmp/NAME.png; the last grab is kept as NAME-timeout.png if none did.
settle() { # NAME SECONDS TEST...
    local name=$1 prev="$tmp/settle-a.png" cur="$tmp/settle-b.png" test ok
    local deadline=$((SECONDS + $2))
    shift 2
    rm -f "$prev"
    while [ "$SECONDS" -lt "$deadline" ]; do
        grab "$cur"
        if [ -f "$prev" ] && [ "$(pixels_apart "$prev" "$cur")" -lt "$still_pixels" ]; then
            ok=1
            for test in "$@"; do
                case $test in
                    changed_from:*) changed_from "${test#changed_from:}" "$cur" || ok= ;;
                    *) "$test" "$cur" || ok= ;;
                esac
                [ -n "$ok" ] || break
            done
            if [ -n "$ok" ]; then
                cp "$cur" "$tmp/$name.png"
                keep_picture "$cur" "$name"
                return 0
            fi
        fi
        mv "$cur" "$prev"
        sleep 0.05
    done
    [ -f "$cur" ] || grab "$cur"
    cp "$cur" "$tmp/$name-timeout.png" 2>/dev/null
    keep_picture "$cur" "$name-timeout"
    return 1
}
still() { settle "$1" 30; } # NAME

# What the page looks like: brightness (0-255) of the strip along the left
# edge, which is page background everywhere; the solid brand green is the big
# button and logo square of the sign-in and registration cards, while the
# other pages have a few icons of it.
edge_light() { convert "$1" -crop 40x800+0+0 +repage -colorspace Gray -format '%[fx:int(255*mean)]' info:; }
is_dark() { [ "$(edge_light "$1")" -lt 60 ]; }
is_light() { [ "$(edge_light "$1")" -gt 200 ]; }
brand_pixels() {
    convert "$1" -fuzz 6% -fill black +opaque '#4BF000' -fill white -opaque '#4BF000' \
        -format '%[fx:int(mean*w*h)]' info:
}
is_card_page() { [ "$(brand_pixels "$1")" -gt 15000 ]; }
is_app_page() { [ "$(brand_pixels "$1")" -lt 5000 ]; }

# ---- what an injected page script reports ------------------------------------------------
report() { # TAG NTH SECONDS: the NTH line (from 1) printed with TAG, as JSON
    local i line
    for ((i = 0; i < $3 * 10; i++)); do
        line=$(grep -a "CONSOLE LOG $1 " "$tmp/app.err" | sed -n "$2p")
        if [ -n "$line" ]; then
            sed "s/.*CONSOLE LOG $1 //" <<< "$line"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
# What a test page printed as "RESULT NAME JSON" into $tmp/RUN.err.
result() { grep -F "CONSOLE LOG RESULT $2 " "$tmp/$1.err" | sed 's/.*CONSOLE LOG RESULT [a-z_]* //'; }
expect_result() { # RUN NAME EXPECTED-JSON
    local got
    got=$(result "$1" "$2")
    if [ "$got" = "$3" ]; then pass "$1: $2"; else fail "$1: $2: got [$got], want [$3]"; fi
}
field() { # KEY...: a member of the JSON on stdin, a string as it stands
    python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[int(k)] if isinstance(v, list) else v[k]
print(v if isinstance(v, str) else json.dumps(v, ensure_ascii=False))' "$@"
}
click() { # "[x, y]" in page pixels
    local x y
    read -r x y < <(tr -d '[],' <<< "$1")
    xdotool mousemove $((wx + x)) $((wy + y)) click 1
}

window_done() { # WHAT: the script's end, with the application's output when a check failed
    if [ "$failures" -ne 0 ]; then
        echo "---- application output"
        show_log
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all $1 passed"
}
