#!/bin/bash
# The real pages in the real window under Xvfb (run through xvfb-run by ctest):
#   pages_smoke.sh APP X11-CLOSE
# A user's first run, driven from outside with XTest key presses (xdotool) on
# the application itself: the start page leads to sign-in, then registration,
# the dashboard, the theme toggle, sign-out and sign-in again. The database and
# the web view's storage are read with sqlite3; closing the window as a window
# manager would must stop the engine. Page changes are awaited on the screen
# itself: a grab that differs from the last page, shows what the next page
# should, and holds still.
# Screenshots (real-login-dark.png, real-dashboard-light.png, ... and the
# registration page and sign-out dialog) go to $SEALDESK_SHOT_DIR when it is
# set, with real-NAME-timeout.png for a page that never showed.
set -u

app=$1
closer=$2
title='Corvane Sealdesk — Offline'
full_name='Mira Testwell'
email='mira.testwell@example.org'
password='correct horse 9'

tmp=$(mktemp -d /tmp/pages-smoke-XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
    [ -s "$tmp/engine.pid" ] && kill -9 "$(cat "$tmp/engine.pid")" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
give_up() {
    fail "$1"
    echo "---- application log"
    cat "$tmp/app.err" 2>/dev/null
    exit 1
}
gone() { # PID: no such process, or a zombie waiting for init
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
    [ -z "$state" ] || [ "$state" = Z ]
}
for tool in xdotool sqlite3 import compare convert perl iconv sha256sum; do
    command -v "$tool" > /dev/null || give_up "$tool is installed"
done

export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
mkdir -p "$HOME" "$XDG_CONFIG_HOME/gtk-3.0" "$tmp/work/app/binaries/jre/bin"
unset SEALDESK_LOG SEALDESK_LOG_STYLE
# A caret that does not blink lets a still page give identical grabs.
printf '[Settings]\ngtk-cursor-blink = false\n' > "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
db=$XDG_DATA_HOME/CorvaneOfflineSigner/app.db
storage=$XDG_DATA_HOME/com.corvane.sealdesk.offline/webview/localstorage/sealdesk_localhost_0.localstorage

# A stand-in runtime plays the engine: it only has to run until it is stopped.
cat > "$tmp/work/app/binaries/jre/bin/java" <<EOF
#!/bin/sh
echo \$\$ > "$tmp/engine.pid"
exec sleep 300
EOF
chmod +x "$tmp/work/app/binaries/jre/bin/java"
: > "$tmp/work/app/binaries/quillcore.jar"
cd "$tmp/work" || exit 1

# ---- looking at the window ------------------------------------------------------
geometry=
grab() { import -silent -window root -crop "$geometry" +repage "$1"; }
pixels_apart() { # A B: pixels that differ by more than a trace
    compare -metric AE -fuzz 2% "$1" "$2" null: 2>&1 | awk '{printf "%d", $1}'
}
# Pixels of the solid brand green: the big button and logo square of the
# sign-in and registration cards; the dashboard has only a few.
brand_pixels() {
    convert "$1" -fuzz 6% -fill black +opaque '#4BF000' -fill white -opaque '#4BF000' \
        -format '%[fx:int(mean*w*h)]' info:
}
# Brightness (0-255) of the strip along the left edge, which is page background everywhere.
edge_light() { convert "$1" -crop 40x800+0+0 +repage -colorspace Gray -format '%[fx:int(255*mean)]' info:; }

is_dark() { [ "$(edge_light "$1")" -lt 60 ]; }
is_light() { [ "$(edge_light "$1")" -gt 200 ]; }
is_card_page() { [ "$(brand_pixels "$1")" -gt 15000 ]; }
is_app_page() { [ "$(brand_pixels "$1")" -lt 5000 ]; }
# More than 2% of the window changed since the picture $1.
changed_from() { [ "$(pixels_apart "$1" "$2")" -gt 20000 ]; }

# Waits up to TIMEOUT seconds for the window to hold still on a picture for
# which every test holds (each a function name, or "changed_from:PICTURE"),
# and keeps it as $tmp/NAME.png.
settle() { # NAME TIMEOUT TEST...
    local name=$1 timeout=$2 prev="$tmp/grab-a.png" cur="$tmp/grab-b.png" test ok
    shift 2
    local deadline=$((SECONDS + timeout))
    rm -f "$prev"
    while [ "$SECONDS" -lt "$deadline" ]; do
        grab "$cur"
        if [ -f "$prev" ] && [ "$(pixels_apart "$prev" "$cur")" -lt 50 ]; then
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
                if [ -n "${SEALDESK_SHOT_DIR:-}" ]; then
                    mkdir -p "$SEALDESK_SHOT_DIR" && cp "$cur" "$SEALDESK_SHOT_DIR/real-$name.png"
                fi
                return 0
            fi
        fi
        mv "$cur" "$prev"
        sleep 0.05
    done
    grab "$tmp/$name-timeout.png"
    [ -n "${SEALDESK_SHOT_DIR:-}" ] && cp "$tmp/$name-timeout.png" "$SEALDESK_SHOT_DIR/real-$name-timeout.png"
    return 1
}

sql() { sqlite3 -readonly "$db" "$1" 2>/dev/null; }
wait_sql() { # QUERY EXPECTED TIMEOUT
    local deadline=$((SECONDS + $3))
    while [ "$SECONDS" -lt "$deadline" ]; do
        [ "$(sql "$1")" = "$2" ] && return 0
        sleep 0.2
    done
    return 1
}
keys() { xdotool key --delay 40 "$@"; }
typed() { xdotool type --delay 15 "$1"; }

# ---- start: the start page goes on to sign-in -------------------------------------
started=$SECONDS
"$app" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!
wid=
for ((i = 0; i < 200; i++)); do
    wid=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1)
    [ -n "$wid" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$wid" ] || give_up "the window '$title' shows"
eval "$(xdotool getwindowgeometry --shell "$wid")"
geometry=${WIDTH}x${HEIGHT}+${X}+${Y}
check "the window is 1280 x 800" test "$geometry" = "1280x800+$X+$Y"
# Keys go to the window under the pointer; keep the pointer on plain background.
xdotool mousemove $((X + 10)) $((Y + HEIGHT - 10))

settle login-dark 30 is_dark is_card_page || give_up "the sign-in page shows, dark"
pass "the start page went on to the sign-in page"

# ---- registration -------------------------------------------------------------------
# From the e-mail field (focused on load): password, its show button, remember
# me, forgot password, sign in, then "Create account".
keys Tab Tab Tab Tab Tab Tab Return
settle register 15 "changed_from:$tmp/login-dark.png" is_dark is_card_page ||
    give_up "\"Create account\" leads to the registration page"
pass "\"Create account\" leads to the registration page"

# Full name (focused on load), e-mail, password and its show button, the
# confirmation and its show button, the terms box; back to the confirmation
# field, where Enter sends the form.
typed "$full_name"
keys Tab
typed "$email"
keys Tab
typed "$password"
keys Tab Tab
typed "$password"
keys Tab Tab space shift+Tab shift+Tab Return
wait_sql "SELECT full_name || '|' || is_active FROM users WHERE email = '$email'" "$full_name|1" 15 ||
    give_up "registration wrote the user row"
pass "registration wrote the user row"
user_id=$(sql "SELECT id FROM users WHERE email = '$email'")
check "one session row for the new user, stored as a digest, expiring after it was made" \
    test "$(sql "SELECT count(*), min(length(token)), min(expires_at > created_at) FROM sessions WHERE user_id = $user_id")" = "1|64|1"
check "registration is not a sign-in" test -z "$(sql "SELECT last_login_at FROM users WHERE id = $user_id")"

settle dashboard-dark 15 "changed_from:$tmp/register.png" is_dark is_app_page ||
    give_up "the dashboard shows after registration"
pass "the dashboard shows after registration"

# ---- theme toggle, sign-out, sign-in --------------------------------------------------
# The theme toggle is the first control of the page.
keys Tab Return
settle toggled 10 is_light is_app_page || give_up "the theme toggle switches the dashboard to light"
pass "the theme toggle switches the dashboard to light"

# Then the lock button and sign-out; the confirm dialog takes Enter as OK.
keys Tab Tab Return
settle dialog-light 10 "changed_from:$tmp/toggled.png" || give_up "sign-out asks first"
keys Return
settle login-light 15 is_light is_card_page || give_up "sign-out leads to the sign-in page, light"
pass "sign-out leads to the sign-in page, in the stored palette"

# Registration remembers no address: the e-mail field has the focus.
typed "$email"
keys Tab
typed "$password"
keys Return
wait_sql "SELECT count(*) FROM sessions WHERE user_id = $user_id" 2 15 || give_up "sign-in wrote a second session row"
pass "sign-in wrote a second session row"
check "sign-in set the time of last sign-in" test -n "$(sql "SELECT last_login_at FROM users WHERE id = $user_id")"
settle dashboard-light 15 "changed_from:$tmp/login-light.png" is_light is_app_page ||
    give_up "the dashboard shows after sign-in, light"
pass "the dashboard shows after sign-in, light"

# ---- closing the window stops the engine ---------------------------------------------
engine=$(cat "$tmp/engine.pid" 2>/dev/null)
check "the engine was started" test -n "$engine"
"$closer" "$wid"
for ((i = 0; i < 200; i++)); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
    give_up "closing the window ends the application"
fi
wait "$app_pid"
status=$?
app_pid=
check "closing the window ends the application with code 0" test "$status" = 0
[ -n "$engine" ] && check "the engine is gone" gone "$engine"
check "one window event stopped the engine" \
    test "$(grep -c "Window event triggered Java shutdown" "$tmp/app.err")" = 1
check "no second stop is logged" test "$(grep -cF "No Java process to stop" "$tmp/app.err")" = 0

# ---- what the pages stored -----------------------------------------------------------
stored() { # KEY: the web view keeps values as UTF-16
    sqlite3 -readonly "$storage" "SELECT hex(value) FROM ItemTable WHERE key = '$1'" 2>/dev/null |
        perl -ne 'chomp; print pack("H*", $_)' | iconv -f UTF-16LE -t UTF-8
}
check "the theme is stored as light" test "$(stored corvane_theme)" = light
check "the page keeps the user id and name" test "$(stored user_id)|$(stored user_name)" = "$user_id|$full_name"
check "sign-in remembered the e-mail address" test "$(stored remembered_email)" = "$email"
token=$(stored session_token)
digest=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
check "the page's session token is the newest session row's" \
    test -n "$token" -a "$(sql "SELECT token FROM sessions WHERE user_id = $user_id ORDER BY id DESC LIMIT 1")" = "$digest"

echo "took $((SECONDS - started)) s"
if [ "$failures" -ne 0 ]; then
    echo "---- application log"
    cat "$tmp/app.err"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all page checks passed"
