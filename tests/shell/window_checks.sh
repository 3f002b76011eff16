#!/bin/bash
# The window in a returning user's first minutes, under Xvfb (run through
# xvfb-run by ctest):
#   window_checks.sh TESTHOST SEALDESK-CMD X11-CLOSE PAGES-DIR
# Run 1 lays the registration page out at the window's minimum and start
# sizes and shows it at 1024 x 700. Run 2 starts as the application does and
# is driven with XTest keys and clicks: no white window before the first page,
# the window icon, keys inside an open confirm, the lock button's tooltip,
# Tab after unlocking with the keyboard, where typed text lands after a
# sign-out, and Back after a sign-out.
# The test build prints "TEST LOADED uri" for every page load and presses the
# web view's Back on SIGUSR2; in run 2 the pages report where Tab put the
# focus (PAGES-DIR/focus_watch.js). Screenshots go to $SEALDESK_SHOT_DIR when set.
set -u

host=$1
cmd=$2
closer=$3
pages=$4
email='ann.returning@example.org'
password='correct horse 9'

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp window-checks
show_log() { cat "$tmp"/run*.err 2>/dev/null; }
needs xdotool xprop xwininfo sqlite3 import compare convert
private_home
unset SEALDESK_TEST_PAGE
idle_engine

# The account exists already: this is a returning user.
printf '{"cmd":"register_user","args":{"payload":{"full_name":"Ann Returning","email":"%s","password":"%s"}}}\n' \
    "$email" "$password" | "$cmd" | grep -q '"success":true' || give_up "the account is created"

wait_exit() {
    local i
    for ((i = 0; i < 200; i++)); do
        kill -0 "$app_pid" 2>/dev/null || { wait "$app_pid"; app_pid=; return 0; }
        sleep 0.1
    done
    return 1
}
shot() { # NAME: keep a picture of the whole screen for a person to look at
    [ -n "${SEALDESK_SHOT_DIR:-}" ] && mkdir -p "$SEALDESK_SHOT_DIR" &&
        import -silent -window root "$SEALDESK_SHOT_DIR/window-$1.png"
}

# ---- looking at the window ---------------------------------------------------------
light() { convert "$1" -colorspace Gray -format '%[fx:int(255*mean)]' info:; }
# An in-app dialog is a white box in the middle of the window.
has_dialog() {
    [ "$(convert "$1" -gravity center -crop 300x60+0+0 +repage -colorspace Gray -format '%[fx:int(255*mean)]' info:)" -gt 200 ]
}
no_dialog() { ! has_dialog "$1"; }
sessions() { sqlite3 -readonly "$db" "SELECT count(*) FROM sessions" 2>/dev/null; }
wait_sessions() { # COUNT
    local i
    for ((i = 0; i < 150; i++)); do
        [ "$(sessions)" = "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
keys() { xdotool key --delay 60 "$@"; }
typed() { xdotool type --delay 15 "$1"; }
tooltip_shown() { # a mapped GTK tooltip window anywhere on the screen
    local w
    for w in $(xwininfo -root -children | awk '$1 ~ /^0x/ {print $1}'); do
        xwininfo -id "$w" 2>/dev/null | grep -q "IsViewable" || continue
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q TOOLTIP && return 0
    done
    return 1
}
no_tooltip() { ! tooltip_shown; }
wait_tooltip() { # shown|hidden SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        if tooltip_shown; then [ "$1" = shown ] && return 0; else [ "$1" = hidden ] && return 0; fi
        sleep 0.1
    done
    return 1
}

# ---- run 1: the registration page fits the window --------------------------------
SEALDESK_TEST_PAGE=$pages/register-fit.html "$host" > "$tmp/run1.out" 2> "$tmp/run1.err" &
app_pid=$!
wait_for_text "$tmp/run1.err" "CONSOLE LOG DONE" 30 || give_up "run1: the layout page finished"
for size in 1024x700 1280x800; do
    got=$(grep -F "CONSOLE LOG RESULT fit {\"size\":\"$size\"" "$tmp/run1.err" | sed 's/.*CONSOLE LOG RESULT fit //')
    want="{\"size\":\"$size\",\"scroll\":false,\"submit\":true,\"last\":true,\"submit_with_error\":true}"
    if [ "$got" = "$want" ]; then pass "run1: the registration page fits $size, submit button and last line in view"
    else fail "run1: registration page at $size: $got"; fi
done
# The page then shows the registration page itself: look at it at the minimum size.
find_window || give_up "run1: the window shows"
wait_for_text "$tmp/run1.err" "TEST LOADED sealdesk://localhost/register.html" 10
find_window 1024 700
check "run1: the window takes 1024 x 700" test "${WIDTH}x${HEIGHT}" = 1024x700
settle register-small 30 is_dark is_card_page && shot register-1024x700
"$closer" "$window"
wait_exit || give_up "run1: closing the window ends the application"
rm -f "$tmp/engine.pid"

# ---- run 2: a returning user -----------------------------------------------------
SEALDESK_TEST_SCRIPT=$pages/focus_watch.js "$host" > "$tmp/run2.out" 2> "$tmp/run2.err" &
app_pid=$!
find_window || give_up "run2: the window shows"
# From the moment the window maps until the sign-in page holds still, every
# frame is the dark page background, never a white window.
brightest=0
for ((i = 0; i < 600; i++)); do
    grab "$tmp/early.png"
    level=$(light "$tmp/early.png")
    [ "$level" -gt "$brightest" ] && brightest=$level
    is_card_page "$tmp/early.png" && break
    sleep 0.02
done
check "run2: no light frame before the first page (brightest mean $brightest of 255)" test "$brightest" -lt 60
settle login 30 is_dark is_card_page || give_up "run2: the sign-in page shows"

sizes=$(xprop -len 1000000 -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
check "run2: the window carries its icon in 16, 32, 128 and 256 pixels ($sizes)" \
    test "$sizes" = "Icon (16 x 16) Icon (32 x 32) Icon (128 x 128) Icon (256 x 256) "

# Keys go to the window under the pointer; keep it on plain background.
xdotool mousemove $((X + 10)) $((Y + HEIGHT - 10))
typed "$email"
keys Tab
typed "$password"
keys Return
wait_sessions 2 || give_up "run2: the first sign-in of the run"
settle dashboard 40 is_dark is_app_page || give_up "run2: the dashboard shows"

# ---- an open confirm holds the keyboard -------------------------------------------
# Theme toggle, lock, sign-out: the confirm opens with OK focused. Three Tabs
# must stay on its two buttons and end on Cancel, and Space presses Cancel;
# before, they reached the header behind it and Space pressed what was there.
keys Tab Tab Tab Return
settle confirm 10 has_dialog || give_up "run2: sign-out asks first"
shot confirm
keys Tab Tab Tab space
settle after-confirm 10 no_dialog is_dark is_app_page
check "run2: Tab and Space inside the confirm change nothing behind it (dark dashboard, confirm answered)" \
    test -f "$tmp/after-confirm.png"
check "run2: still on the dashboard" \
    test "$(grep 'TEST LOADED' "$tmp/run2.err" | tail -n1)" = "TEST LOADED sealdesk://localhost/dashboard.html"

# ---- the lock button's tooltip goes with the page under it ------------------------
lock_x=$((X + WIDTH - 109)) lock_y=$((Y + 43))
logout_x=$((X + WIDTH - 63))
xdotool mousemove "$lock_x" "$lock_y"
wait_tooltip shown 5 || give_up "run2: the lock button shows its tooltip (pointer on it)"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 10))
wait_tooltip hidden 5
# A click before the tooltip is due: the lock screen covers the button, so
# no tooltip may come up over it.
xdotool mousemove "$lock_x" "$lock_y" click 1
settle locked 10 is_dark
sleep 1.5
check "run2: no tooltip over the lock screen after the pointer rests on it" no_tooltip
shot locked
if tooltip_shown; then xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 10)); fi
typed "$password"
keys Return
wait_sessions 3 || give_up "run2: unlocking signs in again"

# ---- after unlocking with the keyboard, Tab moves over what the user sees ----------
# Focus was left on the hidden lock card, and Tab then moved it onto nothing
# visible: the window did not change.
focus_report() { # NTH: the NTH "FOCUS" line of run 2 after $focus_base, as JSON
    local i line
    for ((i = 0; i < 50; i++)); do
        line=$(grep -a "CONSOLE LOG FOCUS " "$tmp/run2.err" | sed -n "$((focus_base + $1))p")
        [ -n "$line" ] && { sed 's/.*CONSOLE LOG FOCUS //' <<< "$line"; return 0; }
        sleep 0.1
    done
    return 1
}
focus_moved() { [ "$(pixels_apart "$tmp/$before.png" "$1")" -gt 20 ]; }
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 10))
settle unlocked 15 is_dark is_app_page || give_up "run2: the dashboard shows again after unlocking"
focus_base=$(grep -ac "CONSOLE LOG FOCUS " "$tmp/run2.err")
before=unlocked
for n in 1 2 3; do
    keys Tab
    if ! focus=$(focus_report "$n"); then fail "run2: Tab $n after unlocking reaches the page"; break; fi
    check "run2: Tab $n after unlocking lands on a visible control ($focus)" \
        test "$(field visible <<< "$focus")" = true
    settle "tab-$n" 10 focus_moved || fail "run2: Tab $n after unlocking changes the window"
    before=tab-$n
done

# ---- after a sign-out, typed text lands in the password ---------------------------
sign_out() {
    settle "$1-dashboard" 40 is_dark is_app_page no_dialog || give_up "run2: the dashboard before sign-out ($1)"
    xdotool mousemove "$logout_x" "$lock_y" click 1
    settle "$1-confirm" 10 has_dialog || give_up "run2: sign-out asks ($1)"
    keys Return
    settle "$1-login" 15 is_dark is_card_page || give_up "run2: sign-out leads to sign-in ($1)"
    xdotool mousemove $((X + 10)) $((Y + HEIGHT - 10))
}
sign_out first
shot login-after-sign-out
typed "$password"
keys Return
check "run2: the password typed straight after a sign-out signs in" wait_sessions 4

# ---- Back after a sign-out shows the sign-in page ---------------------------------
sign_out second
loads_before=$(grep -c 'TEST LOADED' "$tmp/run2.err")
kill -USR2 "$app_pid"
for ((i = 0; i < 100; i++)); do
    after=$(grep 'TEST LOADED' "$tmp/run2.err" | tail -n +$((loads_before + 1)))
    grep -q "login.html" <<<"$after" && break
    sleep 0.1
done
after=$(grep 'TEST LOADED' "$tmp/run2.err" | tail -n +$((loads_before + 1)) | sed 's/TEST LOADED sealdesk:\/\/localhost\///' | tr '\n' ' ')
check "run2: Back reached the dashboard's entry, which went on to sign-in ($after)" \
    test "$after" = "dashboard.html login.html "
settle back 15 is_dark is_card_page
check "run2: the sign-in page shows after Back" test -f "$tmp/back.png"
shot after-back

"$closer" "$window"
wait_exit || give_up "run2: closing the window ends the application"

show_log() { cat "$tmp/run2.err"; }
window_done "window checks"
