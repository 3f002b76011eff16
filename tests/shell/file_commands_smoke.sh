#!/bin/bash
# The real window under Xvfb (run through xvfb-run by ctest):
#   file_commands_smoke.sh TESTHOST X11-CLOSE PAGES-DIR
# Run 1: a large file is read while the window keeps answering (the file
# commands run off the window's thread). Run 2: the data folder cannot be
# created; the window opens all the same with storage for that run only.
set -u

host=$1
closer=$2
pages=$3

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp file-commands-smoke
close_run() { # RUN
    find_window || { fail "$1: a window titled '$window_title' is open"; return; }
    if [ -n "${SEALDESK_SHOT_DIR:-}" ]; then
        mkdir -p "$SEALDESK_SHOT_DIR" && import -window root "$SEALDESK_SHOT_DIR/file-commands-$1.png"
    fi
    close_app "$1"
}
run_page() { # RUN PAGE DONE-FILE DONE-TEXT
    SEALDESK_TEST_PAGE=$pages/$2 "$host" > "$tmp/$1.out" 2> "$tmp/$1.err" &
    app_pid=$!
    if ! wait_for_text "$3" "$4" 90; then
        fail "$1: the test page finished"
        cat "$tmp/$1.err"
    fi
}

private_home
mkdir -p "$tmp/work"
recording_opener
cd "$tmp/work" || exit 1
# The tools' paths as given, whatever they were relative to.
case $host in /*) ;; *) host=$OLDPWD/$host ;; esac
case $closer in /*) ;; *) closer=$OLDPWD/$closer ;; esac
case $pages in /*) ;; *) pages=$OLDPWD/$pages ;; esac
# Sparse: no disk used, yet every byte is read and encoded.
truncate -s 32M big.bin

# ---- run 1: the window answers while a large file is read ------------------
export XDG_DATA_HOME=$tmp/home/data
run_page run1 file_commands.html "$tmp/run1.err" "CONSOLE LOG DONE"
expect_result run1 read '{"success":true,"filename":"big.bin","length":44739244}'
expect_result run1 order '["greet","read"]'
grep -F "CONSOLE LOG INFO" "$tmp/run1.err" | sed 's/.*CONSOLE LOG //'
close_run run1

# ---- run 2: the data folder cannot be created ------------------------------
: > "$tmp/not-a-folder"
export XDG_DATA_HOME=$tmp/not-a-folder/data
run_page run2 storage_only.html "$tmp/opened" "https://example.org/storage/"
check "run2: local storage works for this run" grep -qxF "https://example.org/storage/kept" "$tmp/opened"
check "run2: the log says why storage lasts for this run only" \
    grep -qF "Web view storage unavailable at $tmp/not-a-folder/data/com.corvane.sealdesk.offline/webview" "$tmp/run2.err"
check "run2: the database failure is logged" grep -qF "Database initialization failed" "$tmp/run2.err"
close_run run2

show_log() { tail -n 40 "$tmp/run1.err" "$tmp/run2.err"; }
window_done "file command checks"
