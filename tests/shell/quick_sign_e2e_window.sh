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

tmp=$(mktemp -d /tmp/quick-sign-window-XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    [ -s "$tmp/engine.log" ] && pid=$(head -1 "$tmp/engine.log" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p') && [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }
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

export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
unset SEALDESK_LOG SEALDESK_LOG_STYLE
mkdir -p "$XDG_CONFIG_HOME" "$HOME/Documents" "$HOME/Downloads" "$tmp/bin" "$tmp/work/app/binaries/jre/bin" "$tmp/pdfs" "$tmp/out"
printf 'XDG_DOCUMENTS_DIR="$HOME/Documents"\nXDG_DOWNLOAD_DIR="$HOME/Downloads"\n' > "$XDG_CONFIG_HOME/user-dirs.dirs"
# The private runtime: the application's launch of "java" starts the stand-in.
printf '#!/bin/sh\nexec "%s" "$@"\n' "$engine" > "$tmp/work/app/binaries/jre/bin/java"
chmod +x "$tmp/work/app/binaries/jre/bin/java"
: > "$tmp/work/app/binaries/quillcore.jar"
export STANDIN_ENGINE_LOG=$tmp/engine.log
# xdg-open records; zenity answers from answer-1, answer-2, ... in turn.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$tmp" > "$tmp/bin/xdg-open"
cat > "$tmp/bin/zenity" <<EOF
#!/bin/sh
n=\$(( \$(cat "$tmp/zenity-count" 2>/dev/null || echo 0) + 1 ))
echo \$n > "$tmp/zenity-count"
[ -f "$tmp/answer-\$n" ] || exit 1
cat "$tmp/answer-\$n"
EOF
chmod +x "$tmp/bin/xdg-open" "$tmp/bin/zenity"
export PATH=$tmp/bin:$PATH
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

db=$XDG_DATA_HOME/CorvaneOfflineSigner/app.db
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

if [ "$failures" -ne 0 ]; then
    echo "---- application output"
    grep -v "^$" "$tmp/app.err" | tail -60
    echo "$failures check(s) failed"
    exit 1
fi
echo "all quick-sign window checks passed"
