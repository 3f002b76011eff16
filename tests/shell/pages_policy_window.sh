#!/bin/bash
# The pages under their Content-Security-Policy in the real window under
# Xvfb (run through xvfb-run by ctest):
#   pages_policy_window.sh TESTHOST X11-CLOSE SEALDESK-CMD WATCH-SCRIPT
# A signed-in user at 1024 x 700, once in each palette: the dashboard's
# figures from the history, frames with data: and blob: sources refused by
# the policy (and nothing written to Downloads), the lock screen opened with
# Ctrl+L and unlocked with the password, the history page, and (dark) Back
# to the dashboard and on to the settings page (whose folder chooser has a
# test of its own). The pages report through an injected script
# (WATCH-SCRIPT); keys and clicks come from outside (xdotool). Screenshots
# (policy-dashboard-dark.png, policy-lock-light.png, ...) go to
# $SEALDESK_SHOT_DIR when it is set.
set -u

app=$1
closer=$2
cmd=$3
watch=$4
password='correct horse 9'

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp policy-window
needs xdotool sqlite3 import compare convert python3
private_home
export TZ=UTC
mkdir -p "$HOME/Fetched"
echo 'XDG_DOWNLOAD_DIR="$HOME/Fetched"' > "$XDG_CONFIG_HOME/user-dirs.dirs"

idle_engine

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

shot_prefix=policy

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
    find_window 1024 700 || give_up "the window shows"
}

for theme in dark light; do
    run_app "$theme"
    dash=$(report DASHBOARD 1 30) || give_up "the dashboard shows ($theme)"
    check "the figures count the history ($theme)" test "$(field stats <<< "$dash")" = '["4", "3", "3", "1"]'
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
        report SETTINGS 1 15 > /dev/null || give_up "the settings page shows"
    fi
    close_app "$theme"
    check "no frame wrote a file ($theme)" test -z "$(ls -A "$HOME/Fetched")"
    others=$(grep -a 'Content Security Policy' "$tmp/app.err" | grep -av 'the frame-src directive')
    check "the policy refused nothing but the frames ($theme)" test -z "$others"
    [ -z "$others" ] || echo "$others"
done

window_done "page policy window checks"
