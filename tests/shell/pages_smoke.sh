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
full_name='Mira Testwell'
email='mira.testwell@example.org'
password='correct horse 9'

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp pages-smoke
show_log() { cat "$tmp/app.err" 2>/dev/null; }
needs xdotool sqlite3 import compare convert perl iconv sha256sum
private_home
storage=$XDG_DATA_HOME/com.corvane.sealdesk.offline/webview/localstorage/sealdesk_localhost_0.localstorage
# The application itself has no test hooks: it runs as installed, its engine beside it.
app=$(installed_copy "$app") || give_up "the application is copied into place"
idle_engine
shot_prefix=real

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
find_window || give_up "the window '$window_title' shows"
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
"$closer" "$window"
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
check "two window events stopped the engine" \
    test "$(grep -c "Window event triggered Java shutdown" "$tmp/app.err")" = 2
check "the second found none" grep -qF "No Java process to stop" "$tmp/app.err"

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
window_done "page checks"
