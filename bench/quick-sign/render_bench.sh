#!/bin/bash
# Large documents on the quick-sign page, in the real window under Xvfb:
#   bench/quick-sign/render_bench.sh [BUILD-DIR]     (default: build)
# For PDFs of 10, 100 and 300 pages (made with qpdf from Debian's libtasn1
# manual) it drops the file onto the window from outside and reports the time
# to the first page drawn, the time until every page is laid out with its
# box, the longest freeze of the page's script thread and the web process's
# peak memory. Beside each: pdf.js alone in headless Chromium rendering every
# page up front on the same file, measured in the same run.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ -z "${BENCH_INNER:-}" ]; then
    BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build"
fi
host=$build/tests/shell/sealdesk-offline-testhost
closer=$build/tests/shell/x11-close
dragger=$build/tests/shell/drag-files
for f in "$host" "$closer" "$dragger"; do [ -x "$f" ] || { echo "not built: $f" >&2; exit 1; }; done
title='Corvane Sealdesk — Offline'
src=/usr/share/doc/libtasn1-doc/libtasn1.pdf

tmp=$(mktemp -d /tmp/quick-sign-bench-XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
    [ -s "$tmp/engine.pid" ] && kill -9 "$(cat "$tmp/engine.pid")" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
mkdir -p "$HOME" "$tmp/work/app/binaries/jre/bin"
cat > "$tmp/work/app/binaries/jre/bin/java" <<EOS
#!/bin/sh
echo \$\$ > "$tmp/engine.pid"
exec sleep 600
EOS
chmod +x "$tmp/work/app/binaries/jre/bin/java"
: > "$tmp/work/app/binaries/quillcore.jar"

# Ten copies of the manual, then the first N pages of them.
qpdf --empty --pages $(for i in $(seq 10); do printf '%s 1-z ' "$src"; done) -- "$tmp/big.pdf"

wait_line() { # PATTERN SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do grep -q -- "$1" "$tmp/app.err" "$tmp/app.out" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}

# Every figure here depends on how busy the machine is: say how busy it was.
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
printf '%-6s | %-28s | %-28s | %-26s | %s\n' pages "first page ms (win/chromium)" "all pages ms (win/chromium)" "peak MiB (win/chromium)" "longest freeze ms (win)"
for n in ${BENCH_PAGES:-10 100 300}; do
    doc=$tmp/doc-$n.pdf
    qpdf --empty --pages "$tmp/big.pdf" "1-$n" -- "$doc"
    (cd "$tmp/work" && SEALDESK_TEST_PAGE=$root/tests/shell/pages/quick-sign-start.html \
        SEALDESK_TEST_SCRIPT=$here/probe.js exec "$host" > "$tmp/app.out" 2> "$tmp/app.err") &
    app_pid=$!
    wait_line "BENCH ready" 60 || { echo "the page did not open"; cat "$tmp/app.err"; exit 1; }
    sleep 1
    wid=$(xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}' | head -n1)
    info=$(xwininfo -id "$wid")
    ox=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    oy=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    "$dragger" $((ox + 830)) $((oy + 400)) "$doc"
    wait_line "BENCH pages=" 600 || { echo "no result for $n pages"; exit 1; }
    line=$(grep -ho "BENCH pages=.*" "$tmp/app.err" "$tmp/app.out" | head -n1)
    web=$(ps -eo pid=,ppid=,comm= | awk -v p="$app_pid" '$2 == p && $3 ~ /WebKitWebProces/ {print $1}' | head -n1)
    peak_kib=$(awk '/VmHWM/ {print $2}' /proc/"$web"/status 2>/dev/null)
    "$closer" "$wid"
    for ((i = 0; i < 100; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$app_pid" 2>/dev/null
    app_pid=

    base=$(node "$here/baseline.mjs" "$doc")
    get() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }
    wf=$(get first_ms "$line") wa=$(get all_ms "$line") wz=$(get longest_freeze_ms "$line")
    bf=$(get first_ms "$base") ba=$(get all_ms "$base") bp=$(get peak_kib "$base")
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
    printf '%-6s | %6s / %-6s (x%-6s)   | %6s / %-6s (x%-6s)   | %5s / %-5s (x%-5s)    | %s\n' "$n" \
        "$wf" "$bf" "$(ratio "$wf" "$bf")" "$wa" "$ba" "$(ratio "$wa" "$ba")" \
        "$((peak_kib / 1024))" "$((bp / 1024))" "$(ratio "$peak_kib" "$bp")" "$wz"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
