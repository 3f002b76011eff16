#!/bin/bash
# The pages under their Content-Security-Policy in the real window under
# Xvfb (run through xvfb-run by ctest):
#   pages_policy_window.sh TESTHOST X11-CLOSE SEALDESK-CMD WATCH-SCRIPT
# A signed-in user at 1024 x 700, once in each palette: the dashboard's
# figures from the history, frames with data: and blob: sources refused by
# the policy (and nothing written to Downloads), the lock screen opened with
# Ctrl+L and unlocked with the password, the history page, and (dark) the
# settings page's folder chooser, which must be modal and attached to this
# window. The pages report through an injected script (WATCH-SCRIPT); keys and
# clicks come from outside (xdotool). Screenshots (policy-dashboard-dark.png,
# policy-lock-light.png, ...) go to $SEALDESK_SHOT_DIR when it is set.
set -u

app=$1
closer=$2
cmd=$3
watch=$4
title='Corvane Sealdesk — Offline'
password='correct horse 9'

tmp=$(mktemp -d /tmp/policy-window-XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
    [ -s "$tmp/engine.pid" ] && kill -9 "$(cat "$tmp/engine.pid")" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 1" TERM INT

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
give_up() {
    fail "$1"
    echo "---- application output"
    tail -n 40 "$tmp/app.err" 2>/dev/null
    exit 1
}
for tool in xdotool sqlite3 import compare convert python3; do
    command -v "$tool" > /dev/null || give_up "$tool is installed"
done

export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
export TZ=UTC
mkdir -p "$HOME/Fetched" "$XDG_CONFIG_HOME/gtk-3.0" "$tmp/work/app/binaries/jre/bin" "$tmp/bin"
echo 'XDG_DOWNLOAD_DIR="$HOME/Fetched"' > "$XDG_CONFIG_HOME/user-dirs.dirs"
unset SEALDESK_LOG SEALDESK_LOG_STYLE
printf '[Settings]\ngtk-cursor-blink = false\n' > "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
db=$XDG_DATA_HOME/CorvaneOfflineSigner/app.db

# A stand-in dialog program first on PATH: it keeps its arguments and
# answers as a cancelled dialog.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/zenity.args"\n' "$tmp" > "$tmp/bin/zenity"
chmod +x "$tmp/bin/zenity"
export PATH="$tmp/bin:$PATH"

printf '#!/bin/sh\necho $$ > "%s/engine.pid"\nexec sleep 300\n' "$tmp" > "$tmp/work/app/binaries/jre/bin/java"
chmod +x "$tmp/work/app/binaries/jre/bin/java"
: > "$tmp/work/app/binaries/quillcore.jar"
cd "$tmp/work" || exit 1

# ---- a user with a history ------------------------------------------------------------
reply=$(printf '%s\n' "{\"id\":1,\"cmd\":\"register_user\",\"args\":{\"payload\":{\"full_name\":\"Mira Testwell\",\"email\":\"mira@example.org\",\"password\":\"$password\"}}}" |
    "$cmd" 2> /dev/null)
user_id=$(sed -n 's/.*"user_id":\([0-9]*\).*/\1/p' <<< "$reply")
token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<< "$reply")
[ -n "$user_id" ] && [ -n "$token" ] || give_up "the user is registered"
at() { date -u -d "@$(($(date +%s) - $1))" +%Y-%m-%dT%H:%M:%S.123456+00:00; }
sqlite3 "$db" "INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at, is_batch, file_count) VALUES
    ($user_id, 'Invoice', '/nowhere/a.pdf', 'Image', 1, '$(at 60)', 0, 1),
    ($user_id, 'Batch', '/nowhere/b.zip', 'DSC Token', NULL, '$(at 120)', 1, 2),
    ($user_id, 'Old report', '/nowhere/c.pdf', 'Image + DSC', 1, '2024-09-01T12:00:00+00:00', 0, 1);" ||
    give_up "the history rows are written"

# ---- looking at the window ------------------------------------------------------------
geometry=
wx=0
wy=0
grab() { import -silent -window root -crop "$geometry" +repage "$1"; }
still() { # NAME: keeps the window's picture once it holds still
    local prev="$tmp/still-a.png" cur="$tmp/still-b.png" i
    rm -f "$prev"
    for ((i = 0; i < 100; i++)); do
        grab "$cur"
        if [ -f "$prev" ] && [ "$(compare -metric AE -fuzz 2% "$prev" "$cur" null: 2>&1 | awk '{printf "%d", $1}')" -lt 50 ]; then
            cp "$cur" "$tmp/$1.png"
            [ -n "${SEALDESK_SHOT_DIR:-}" ] && mkdir -p "$SEALDESK_SHOT_DIR" && cp "$cur" "$SEALDESK_SHOT_DIR/policy-$1.png"
            return 0
        fi
        mv "$cur" "$prev"
        sleep 0.1
    done
    return 1
}
report() { # TAG NTH TIMEOUT: the NTH line the watch script printed with TAG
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
field() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[int(k)] if isinstance(v, list) else v[k]
print(v if isinstance(v, str) else json.dumps(v, ensure_ascii=False))' "$@"; }
click() { # "[x, y]" in page pixels
    local x y
    read -r x y < <(tr -d '[],' <<< "$1")
    xdotool mousemove $((wx + x)) $((wy + y)) click 1
}

run_app() { # THEME
    cat > "$tmp/start.html" <<EOF
<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"></head><body><script>
localStorage.clear();
localStorage.setItem('session_token', '$token');
localStorage.setItem('user_id', '$user_id');
localStorage.setItem('user_name', 'Mira Testwell');
localStorage.setItem('user_email', 'mira@example.org');
localStorage.setItem('corvane_theme', '$1');
location.replace('dashboard.html');
</script></body></html>
EOF
    : > "$tmp/app.err"
    SEALDESK_TEST_PAGE=$tmp/start.html SEALDESK_TEST_SCRIPT=$watch "$app" > "$tmp/app.out" 2> "$tmp/app.err" &
    app_pid=$!
    local wid= i
    for ((i = 0; i < 200; i++)); do
        wid=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1)
        [ -n "$wid" ] && break
        sleep 0.1
    done
    [ -n "$wid" ] || give_up "the window shows"
    xdotool windowsize "$wid" 1024 700
    for ((i = 0; i < 50; i++)); do
        eval "$(xdotool getwindowgeometry --shell "$wid")"
        [ "${WIDTH}x${HEIGHT}" = 1024x700 ] && break
        sleep 0.1
    done
    geometry=${WIDTH}x${HEIGHT}+${X}+${Y}
    wx=$X
    wy=$Y
    window=$wid
}

close_app() {
    "$closer" "$window"
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    app_pid=
}

for theme in dark light; do
    run_app "$theme"
    dash=$(report DASHBOARD 1 30) || give_up "the dashboard shows ($theme)"
    check "the figures count the history ($theme)" test "$(field stats <<< "$dash")" = '["4", "3", "2", "1"]'
    check "the policy refuses a data: and a blob: frame ($theme)" test "$(field refused <<< "$dash")" = \
        '["frame-src data", "frame-src blob"]'
    still "dashboard-$theme" || fail "the dashboard holds still ($theme)"

    xdotool key ctrl+l
    locked=$(report LOCKED 1 10) || give_up "Ctrl+L locks ($theme)"
    check "the lock screen names the user ($theme)" test "$(field user <<< "$locked")" = "Mira Testwell"
    still "lock-$theme" || fail "the lock screen holds still ($theme)"
    xdotool type --delay 20 "$password"
    xdotool key Return
    unlocked=$(report UNLOCKED 1 15) || give_up "the password unlocks ($theme)"
    check "the unlock keeps the user ($theme)" test "$(field user_id <<< "$unlocked")" = "$user_id"

    click "$(field history <<< "$dash")"
    hist=$(report HISTORY 1 15) || give_up "the dashboard's History leads to the history page ($theme)"
    check "the history lists the rows ($theme)" test "$(field stats <<< "$hist")" = "3 documents"
    still "history-$theme" || fail "the history page holds still ($theme)"

    if [ "$theme" = dark ]; then
        click "$(field back <<< "$hist")"
        dash=$(report DASHBOARD 2 15) || give_up "Back leads to the dashboard"
        click "$(field settings <<< "$dash")"
        settings=$(report SETTINGS 1 15) || give_up "the settings page shows"
        click "$(field pick <<< "$settings")"
        for ((i = 0; i < 50; i++)); do [ -s "$tmp/zenity.args" ] && break; sleep 0.1; done
        check "the folder chooser is modal" grep -qx -- '--modal' "$tmp/zenity.args"
        check "the folder chooser is attached to this window" grep -qx -- "--attach=$window" "$tmp/zenity.args"
    fi
    close_app
    check "no frame wrote a file ($theme)" test -z "$(ls -A "$HOME/Fetched")"
    others=$(grep -a 'Content Security Policy' "$tmp/app.err" | grep -av 'the frame-src directive')
    check "the policy refused nothing but the frames ($theme)" test -z "$others"
    [ -z "$others" ] || echo "$others"
done

if [ "$failures" -ne 0 ]; then
    echo "---- application output"
    tail -n 40 "$tmp/app.err"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all page policy window checks passed"
