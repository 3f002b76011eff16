#!/bin/bash
# The history and settings pages in the real window under Xvfb (run through
# xvfb-run by ctest):
#   history_settings_window.sh TESTHOST X11-CLOSE SEALDESK-CMD WATCH-SCRIPT
# A signed-in user on the dashboard (the session keys put in place by a start
# page) clicks through to the history, searches and deletes there, goes back,
# opens the settings and saves a change; once in the dark palette and once in
# the light one. The pages report what they show through an injected script
# (WATCH-SCRIPT); clicks and typing come from outside (xdotool); the database
# and the files are checked with sqlite3 and the file system. Screenshots
# (window-history-dark.png, ...) go to $SEALDESK_SHOT_DIR when it is set.
set -u

app=$1
closer=$2
cmd=$3
watch=$4

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp history-window
needs xdotool sqlite3 import compare convert
private_home
export TZ=UTC
signed=$HOME/Documents/CorvaneSealdesk/Signed
mkdir -p "$signed"
idle_engine

# ---- a user with a history ---------------------------------------------------------
reply=$(printf '%s\n' '{"id":1,"cmd":"register_user","args":{"payload":{"full_name":"Mira Testwell","email":"mira@example.org","password":"correct horse 9"}}}' |
    "$cmd" 2> /dev/null)
user_id=$(sed -n 's/.*"user_id":\([0-9]*\).*/\1/p' <<< "$reply")
[ -n "$user_id" ] || give_up "the user is registered"
pdf=/usr/share/doc/libtasn1-doc/libtasn1.pdf
cp "$pdf" "$signed/Invoice_0042_signed.pdf"
cp "$pdf" "$signed/Invoice_March_signed.pdf"
at() { date -u -d "@$(($(date +%s) - $1))" +%Y-%m-%dT%H:%M:%S.123456+00:00; }
week_ago=$(($(date +%s) - 7 * 86400 - 3600))
week_date=$(date -u -d "@$week_ago" '+%d %b %Y' | sed 's/ Sep / Sept /')
sqlite3 "$db" "INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at, is_batch, file_count) VALUES
    -- the newest is dated ahead, as after a clock set back: it reads Just now
    ($user_id, 'Invoice 0042', '$signed/Invoice_0042_signed.pdf', 'Image', 2, '$(at -300)', 0, 1),
    ($user_id, 'Batch June', '$signed/Batch_June.zip', 'DSC Token', NULL, '$(at 4500)', 1, 3),
    ($user_id, 'Invoice <b>March</b>', '$signed/Invoice_March_signed.pdf', 'Image + DSC', NULL, '$(at 5400)', 0, 1),
    ($user_id, 'Contract', '$signed/Invoice_March_signed.pdf', 'DSC Token', 1, '$(at $((6 * 86400 + 23 * 3600)))', 0, 1),
    ($user_id, 'Week old', '$signed/Invoice_March_signed.pdf', 'Image', 3, '$(date -u -d "@$week_ago" +%Y-%m-%dT%H:%M:%S+00:00)', 0, 1),
    ($user_id, 'Old report', '$signed/Invoice_March_signed.pdf', 'Image', 1, '2024-09-01T12:00:00+00:00', 0, 1);" ||
    give_up "the history rows are written"
sql() { sqlite3 -readonly "$db" "$1" 2>/dev/null; }

# ---- looking at the window ------------------------------------------------------------
# Where the page's controls are now: the last position line, once no new one
# has come for a second (the page reports each change within 0.2 s); 15 s at most.
where() {
    local i n count=-1 still=0
    for ((i = 0; i < 150 && still < 10; i++)); do
        n=$(grep -ac "CONSOLE LOG WHERE " "$tmp/app.err")
        if [ "$n" = "$count" ] && [ "$n" -gt 0 ]; then still=$((still + 1)); else still=0; count=$n; fi
        sleep 0.1
    done
    grep -a "CONSOLE LOG WHERE " "$tmp/app.err" | tail -n 1 | sed "s/.*CONSOLE LOG WHERE //"
}
# The first line with TAG whose JSON is WANT, within SECONDS; else the last one.
report_of() { # TAG WANT SECONDS
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -aqxF -- "$2" < <(grep -a "CONSOLE LOG $1 " "$tmp/app.err" | sed "s/.*CONSOLE LOG $1 //") && {
            echo "$2"
            return 0
        }
        sleep 0.1
    done
    grep -a "CONSOLE LOG $1 " "$tmp/app.err" | tail -n 1 | sed "s/.*CONSOLE LOG $1 //"
    return 1
}

run_app() { # THEME
    cat > "$tmp/start.html" <<EOF
<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"></head><body><script>
localStorage.clear();
localStorage.setItem('session_token', 'window-check');
localStorage.setItem('user_id', '$user_id');
localStorage.setItem('user_name', 'Mira Testwell');
localStorage.setItem('corvane_theme', '$1');
location.replace('dashboard.html');
</script></body></html>
EOF
    : > "$tmp/app.err"
    SEALDESK_TEST_PAGE=$tmp/start.html SEALDESK_TEST_SCRIPT=$watch "$app" > "$tmp/app.out" 2> "$tmp/app.err" &
    app_pid=$!
    find_window || give_up "the window shows"
}

for theme in dark light; do
    run_app "$theme"
    dash=$(report DASHBOARD 1 30) || give_up "the dashboard shows ($theme)"
    click "$(field history <<< "$dash")"
    hist=$(report HISTORY 1 15) || give_up "the dashboard's History leads to the history page ($theme)"
    pass "the dashboard's History leads to the history page ($theme)"
    still "history-$theme" || fail "the history page holds still ($theme)"
    check "the history page shows the $theme palette" "is_$theme" "$tmp/history-$theme.png"

    if [ "$theme" = dark ]; then
        check "all six rows are listed" test "$(field stats <<< "$hist")" = "6 documents"
        check "titles are shown as text, newest first" test "$(field titles <<< "$hist")" = \
            '["Invoice 0042", "Batch June", "Invoice <b>March</b>", "Contract", "Week old", "Old report"]'
        check "times read as the page says: relative within a week, then the date" test "$(field dates <<< "$hist")" = \
            "[\"Just now\", \"1h ago\", \"1h ago\", \"6d ago\", \"$week_date\", \"01 Sept 2024\"]"
        check "pages and files are counted" test "$(field pages <<< "$hist")" = \
            '["2 pages", "3 files", "1 page", "1 page", "3 pages", "1 page"]'
        check "the batch whose archive is gone is marked" test "$(field missing <<< "$hist")" = '["Batch June"]'

        # Delete the newest row with its file: the confirm takes Enter as OK.
        click "$(field delete 0 <<< "$(where)")"
        report DIALOG 1 10 > /dev/null || fail "Delete asks first"
        xdotool key Return
        stats=$(report_of STATS '"5 documents"' 15)
        check "the deleted row leaves the list ($stats)" test "$stats" = '"5 documents"'
        check "its row is gone from the database" test "$(sql "SELECT count(*) FROM documents WHERE title = 'Invoice 0042'")" = 0
        check "its file is gone from disk" test ! -e "$signed/Invoice_0042_signed.pdf"

        click "$(field search <<< "$(where)")"
        xdotool type --delay 30 ' invoice '
        found=
        for ((i = 0; i < 50; i++)); do
            grep -aqF 'CONSOLE LOG STATS "1 document matching \"invoice\""' "$tmp/app.err" && found=1 && break
            sleep 0.1
        done
        check "a search finds the other invoice" test -n "$found"
        still "history-search" || true
    fi

    still "history-back" || true
    click "$(field back <<< "$(where)")"
    dash=$(report DASHBOARD 2 15) || give_up "Back leads to the dashboard ($theme)"
    click "$(field settings <<< "$dash")"
    settings=$(report SETTINGS 1 15) || give_up "the dashboard's Settings leads to the settings page ($theme)"
    pass "the dashboard's Settings leads to the settings page ($theme)"
    still "settings-$theme" || fail "the settings page holds still ($theme)"
    check "the settings page shows the $theme palette" "is_$theme" "$tmp/settings-$theme.png"

    if [ "$theme" = dark ]; then
        check "a new user's settings are the defaults" test \
            "$(field mode <<< "$settings")|$(field folder <<< "$settings")|$(field image <<< "$settings")|$(field badge <<< "$settings")" = "ask||false|true"
        # The badge switch is further down: scroll to the end first.
        xdotool key End
        still "settings-end" || true
        click "$(field toggle <<< "$(where)")"
        click "$(field save <<< "$(where)")"
        toast=$(report_of TOAST '"Settings saved"' 15)
        check "Save says so ($toast)" test "$toast" = '"Settings saved"'
        check "the badge choice is stored" test "$(sql "SELECT download_location_mode, show_verified_badge FROM user_settings WHERE user_id = $user_id")" = "ask|0"
    else
        check "the saved badge choice shows on the next visit" test "$(field badge <<< "$settings")" = false
    fi
    close_app "$theme"
done

window_done "history and settings window checks"
