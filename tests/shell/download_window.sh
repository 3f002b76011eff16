#!/bin/bash
# Downloads started by a page, in the real window under Xvfb (run through
# xvfb-run by ctest):   download_window.sh TESTHOST PAGES-DIR
# The page saves data: and blob: links; the script moves the download folder
# between its phases, then makes it unusable, and checks what landed where.
set -u

host=$1
pages=$2

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp download-window
show_log() { cat "$tmp/app.err"; }
needs xdotool
private_home
mkdir -p "$HOME/Fetched"
idle_engine
echo 'XDG_DOWNLOAD_DIR="$HOME/Fetched"' > "$XDG_CONFIG_HOME/user-dirs.dirs"
echo keep > "$HOME/Fetched/existing.pdf"
: > "$HOME/blocker"
printf '%%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n' > "$tmp/expected.pdf"

SEALDESK_TEST_PAGE=$pages/download.html "$host" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!

# Waits up to 60 s for the application's log to hold COUNT lines with TEXT.
logged() { # TEXT COUNT
    local i
    for ((i = 0; i < 600; i++)); do
        [ "$(grep -cF -- "$1" "$tmp/app.err")" -ge "$2" ] && return 0
        sleep 0.1
    done
    return 1
}
# The next phase, at Enter in the window as a user presses it.
next_phase() {
    find_window || give_up "the window shows"
    xdotool mousemove $((wx + 100)) $((wy + 100)) key Return
}
if wait_for_text "$tmp/app.err" "CONSOLE LOG PHASE 1" 60; then
    logged "Download saved to " 4 || fail "the first four downloads are saved"
    # The folder is read again for every download.
    echo 'XDG_DOWNLOAD_DIR="$HOME/Elsewhere"' > "$XDG_CONFIG_HOME/user-dirs.dirs"
    next_phase
    wait_for_text "$tmp/app.err" "CONSOLE LOG PHASE 2" 60
    logged "Download saved to $HOME/Elsewhere/moved.pdf" 1 || fail "the download after the move is saved"
    # A folder that cannot be made: the download fails and says so.
    echo 'XDG_DOWNLOAD_DIR="$HOME/blocker/sub"' > "$XDG_CONFIG_HOME/user-dirs.dirs"
    next_phase
    wait_for_text "$tmp/app.err" "CONSOLE LOG DONE" 60
    logged "Download of lost.pdf failed" 1
else
    fail "the page started its downloads"
fi
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
app_pid=

d=$HOME/Fetched
check "a data: link is saved under its plain name, outside any folder it names" cmp -s "$tmp/expected.pdf" "$d/report.pdf"
check "the same name again gets a number" cmp -s "$tmp/expected.pdf" "$d/report (1).pdf"
check "an existing file is left alone" test "$(cat "$d/existing.pdf")" = keep
check "and the new one is numbered" cmp -s "$tmp/expected.pdf" "$d/existing (1).pdf"
check "a blob: link is saved" test "$(cat "$d/notes.txt")" = "plain notes"
check "nothing else in the folder" test "$(ls "$d" | wc -l)" = 5
check "nothing escaped the folder" test -z "$(find "$tmp" -name report.pdf -not -path "$d/*")"
check "the moved folder is used for the next download" cmp -s "$tmp/expected.pdf" "$HOME/Elsewhere/moved.pdf"
check "a download that cannot be saved is logged" grep -qF "Download of lost.pdf failed: cannot create the folder $HOME/blocker/sub" "$tmp/app.err"
check "each saved download is logged" grep -qF "Download saved to $d/report (1).pdf" "$tmp/app.err"
stays=$(grep -cF -e "CONSOLE LOG PHASE 1 sealdesk://localhost/__test__.html" -e "CONSOLE LOG PHASE 2 sealdesk://localhost/__test__.html" \
    -e "CONSOLE LOG DONE sealdesk://localhost/__test__.html" "$tmp/app.err")
check "the page stays where it is" test "$stays" = 3

window_done "download checks"
