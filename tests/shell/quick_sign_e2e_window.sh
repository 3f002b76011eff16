#!/bin/bash
# The quick-sign page end to end in the real window under Xvfb (run through
# xvfb-run by ctest, inside a private network namespace: the engine's port):
#   quick_sign_e2e_window.sh TESTHOST DRAG-FILES STANDIN-ENGINE
# The application's own engine launch starts the stand-in engine. A real PDF
# from a Debian documentation package is signed, downloaded, saved and
# previewed; then three are signed as a batch with the certificate method.
# Files, archive and rows are checked with qpdf, unzip and sqlite3.
set -u

host=$1
dragger=$2
engine=$3
real_pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../checks.sh"
. "$here/../window_env.sh"
window_tmp quick-sign-e2e
show_log() { grep -v "^$" "$tmp/app.err" | tail -60; }
wait_for_text() { # FILE TEXT SECONDS
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        if grep -qF "E2E FAILED" "$1" 2>/dev/null; then return 1; fi
        sleep 0.1
    done
    return 1
}
line() { grep -F "CONSOLE LOG E2E $1" "$tmp/app.err" | head -1 | sed "s/.*CONSOLE LOG E2E $1 //"; }
pdf_ok() { qpdf --check "$1" > /dev/null 2>&1; }
shot() { [ -n "${SEALDESK_SHOT_DIR:-}" ] && mkdir -p "$SEALDESK_SHOT_DIR" && import -window root "$SEALDESK_SHOT_DIR/$1.png"; }

private_home
mkdir -p "$HOME/Documents" "$HOME/Downloads" "$tmp/bin" "$tmp/pdfs" "$tmp/out"
printf 'XDG_DOCUMENTS_DIR="$HOME/Documents"\nXDG_DOWNLOAD_DIR="$HOME/Downloads"\n' > "$XDG_CONFIG_HOME/user-dirs.dirs"
standin_runtime "$engine"
recording_opener
# zenity answers from answer-1, answer-2, ... in turn.
cat > "$tmp/bin/zenity" <<EOF
#!/bin/sh
n=\$(( \$(cat "$tmp/zenity-count" 2>/dev/null || echo 0) + 1 ))
echo \$n > "$tmp/zenity-count"
[ -f "$tmp/answer-\$n" ] || exit 1
cat "$tmp/answer-\$n"
EOF
chmod +x "$tmp/bin/zenity"
export SEALDESK_TEST_ZENITY_DIALOGS=1 # the window's own chooser has a test of its own
echo "$tmp/pdfs/spec.pdf/x.pdf" > "$tmp/answer-1"  # a file stands where the folder would be
echo "$tmp/out/saved.pdf" > "$tmp/answer-2"
echo "$tmp/out/batch.zip" > "$tmp/answer-3"
cp "$real_pdf" "$tmp/pdfs/spec.pdf"
qpdf --empty --pages "$real_pdf" 1-2 -- "$tmp/pdfs/first.pdf"
qpdf --empty --pages "$real_pdf" 3 -- "$tmp/pdfs/second.pdf"

cd "$tmp/work" || exit 1
SEALDESK_TEST_SCRIPT=$here/pages/quick_sign_e2e.js "$host" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!

if wait_for_text "$tmp/app.err" "CONSOLE LOG E2E DROP 1" 60; then
    sleep 1
    "$dragger" 800 500 "$tmp/pdfs/spec.pdf"
    wait_for_text "$tmp/app.err" "CONSOLE LOG E2E SIGNED" 120 && sleep 1.5 && shot quick-sign-signed
    wait_for_text "$tmp/app.err" "CONSOLE LOG E2E PREVIEWED" 60
fi
if wait_for_text "$tmp/app.err" "CONSOLE LOG E2E DROP 3" 60; then
    sleep 1
    "$dragger" 800 500 "$tmp/pdfs/spec.pdf" "$tmp/pdfs/first.pdf" "$tmp/pdfs/second.pdf"
    wait_for_text "$tmp/app.err" "CONSOLE LOG E2E BATCH" 180 && sleep 1.5 && shot quick-sign-batch
    wait_for_text "$tmp/app.err" "CONSOLE LOG E2E DONE" 60
fi
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
app_pid=

check "the document was signed" test "$(line SIGNED)" = '"Window Spec" is ready. What would you like to do?'
check "a failing save dialog ends in a download into the download folder" pdf_ok "$HOME/Downloads/Window Spec_signed.pdf"
check "the save dialog's copy is saved" pdf_ok "$tmp/out/saved.pdf"
check "the toast names it" test "$(line SAVED)" = "Saved to $tmp/out/saved.pdf"
single=$(sqlite3 "$db" "SELECT signed_path FROM documents WHERE is_batch = 0" 2>/dev/null)
check "one history row for the document" test "$(echo "$single" | grep -c .)" = 1
check "the downloaded copy is the signed file" cmp -s "$single" "$HOME/Downloads/Window Spec_signed.pdf"
check "Preview opened the signed file" test "$(cat "$tmp/opened" 2>/dev/null)" = "$single"
check "the batch signed all three" test "$(line BATCH)" = "3 of 3 PDFs signed successfully✓ Signed:spec.pdffirst.pdfsecond.pdf"
paths=$(grep -o '"path":"[^"]*"' "$tmp/engine.log" | grep -v certificates | sed 's/"path":"//; s/"$//' | tr '\n' ' ')
check "the engine saw one document, then one session" test "$paths" = "/sign /session/start /session/sign /session/sign /session/end "
check "the archive is saved where the dialog said" test "$(line ZIP)" = "Saved to $tmp/out/batch.zip"
check "the archive tests clean" unzip -tq "$tmp/out/batch.zip"
check "the archive holds three signed PDFs" test "$(zipinfo -1 "$tmp/out/batch.zip" | grep -c '\.pdf$')" = 3
row=$(sqlite3 "$db" "SELECT title || '|' || file_count || '|' || sign_method FROM documents WHERE is_batch = 1")
check "one batch row replaces the three" test "$row" = "Batch of 3 PDFs|3|DSC Token"
check "the foreign keys hold" test -z "$(sqlite3 "$db" 'PRAGMA foreign_key_check')"
mkdir -p "$tmp/unzipped" && (cd "$tmp/unzipped" && unzip -q "$tmp/out/batch.zip")
for f in "$tmp"/unzipped/*.pdf; do check "archived $(basename "$f") passes qpdf --check" pdf_ok "$f"; done

window_done "quick-sign window checks"
