#!/bin/bash
# Large documents on the quick-sign page, in the real window under Xvfb:
#   bench/quick-sign/render_bench.sh [BUILD-DIR]     (default: build)
# For PDFs of 10, 100 and 300 pages (the first pages of Debian's gnuplot
# manual, cut with qpdf) it drops the file onto the window from outside and
# reports the time to the first page drawn, the time until every page is laid
# out with its box (canvases are drawn as they come into view), the longest
# freeze of the window (the longest gap between two ticks of a 10 ms timer in
# the page, from the drop until a second after the last figure) and the web
# process's peak memory (VmHWM) once open and after a pass through the whole
# document, a screen every 100 ms (with that pass's longest freeze and how
# many canvases are still held at its end). Beside each: pdf.js alone in
# headless Chromium drawing every page up front on the same file, measured in
# the same run.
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
src=/usr/share/doc/gnuplot/gnuplot.pdf
[ -r "$src" ] || { echo "missing $src (package gnuplot-doc)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/quick-sign-bench-XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
    [ -s "$tmp/engine.pid" ] && kill -9 "$(cat "$tmp/engine.pid")" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
# The test build looks for its engine here only: a runtime that just waits.
export SEALDESK_TEST_ENGINE_DIR=$tmp/engine
mkdir -p "$HOME" "$tmp/work" "$tmp/engine/jre/bin"
cat > "$tmp/engine/jre/bin/java" <<EOS
#!/bin/sh
echo \$\$ > "$tmp/engine.pid"
exec sleep 600
EOS
chmod +x "$tmp/engine/jre/bin/java"
# A jar whose manifest names no library.
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n")' "$tmp/engine/quillcore.jar"

wait_line() { # PATTERN SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do grep -q -- "$1" "$tmp/app.err" "$tmp/app.out" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}

# Every figure here depends on how busy the machine is: say how busy it was.
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "window figures first, then pdf.js alone in headless Chromium on the same file, then their ratio"
printf '%-5s | %-24s | %-24s | %-34s | %-22s | %-22s | %s\n' pages "first page ms" "all pages ms" "peak MiB open / scrolled / chr" \
    "longest freeze ms" "scroll pass" "load"
web_peak() { # the web process under the window: VmHWM in KiB
    local web
    web=$(ps -eo pid=,ppid=,comm= | awk -v p="$app_pid" '$2 == p && $3 ~ /WebKitWebProces/ {print $1}' | head -n1)
    awk '/VmHWM/ {print $2}' /proc/"${web:-none}"/status 2>/dev/null | grep . || { echo "no web process found under the window" >&2; echo 0; }
}
for n in ${BENCH_PAGES:-10 100 300}; do
    doc=$tmp/doc-$n.pdf
    load=$(cut -d' ' -f1 /proc/loadavg)
    qpdf --empty --pages "$src" "1-$n" -- "$doc"
    (cd "$tmp/work" && SEALDESK_TEST_PAGE=$root/tests/shell/pages/quick-sign-start.html \
        SEALDESK_TEST_SCRIPT=$here/probe.js exec "$host" > "$tmp/app.out" 2> "$tmp/app.err") &
    app_pid=$!
    wait_line "BENCH ready" 60 || { echo "the page did not open"; cat "$tmp/app.err"; exit 1; }
    sleep 1
    wid=$(xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}' | head -n1)
    info=$(xwininfo -id "$wid")
    ox=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    oy=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    # A drag under a busy machine is sometimes lost: try again.
    for try in 1 2 3; do
        "$dragger" $((ox + 830)) $((oy + 400)) "$doc"
        wait_line "BENCH dropped" 10 && break
    done
    wait_line "BENCH pages=" 300 || { echo "no result for $n pages"; exit 1; }
    line=$(grep -ho "BENCH pages=.*" "$tmp/app.err" "$tmp/app.out" | head -n1)
    open_kib=$(web_peak)
    wait_line "BENCH scrolled" 300 || { echo "the scroll pass did not finish for $n pages"; exit 1; }
    scrolled=$(grep -ho "BENCH scrolled.*" "$tmp/app.err" "$tmp/app.out" | head -n1)
    peak_kib=$(web_peak)
    [ -n "${BENCH_VERBOSE:-}" ] && grep -ho "BENCH \(stall\|phase\) .*" "$tmp/app.err" "$tmp/app.out" >&2
    "$closer" "$wid"
    for ((i = 0; i < 100; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$app_pid" 2>/dev/null
    app_pid=

    base=$(node "$here/baseline.mjs" "$doc")
    get() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }
    wf=$(get first_ms "$line") wa=$(get all_ms "$line") wz=$(get longest_freeze_ms "$line")
    sz=$(get longest_freeze_ms "$scrolled") sh=$(get drawn_now "$scrolled") sl=$(get last_drawn "$scrolled")
    bf=$(get first_ms "$base") ba=$(get all_ms "$base") bp=$(get peak_kib "$base") bz=$(get longest_freeze_ms "$base")
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "x%.2f", a / b; else printf "-" }'; }
    printf '%-5s | %6s / %-6s %-8s | %6s / %-6s %-8s | %4s / %-4s / %-4s %-12s | %5s / %-5s %-7s | %5s ms, %2s drawn%-3s | %s\n' "$n" \
        "$wf" "$bf" "$(ratio "$wf" "$bf")" "$wa" "$ba" "$(ratio "$wa" "$ba")" \
        "$((open_kib / 1024))" "$((peak_kib / 1024))" "$((bp / 1024))" "$(ratio "$peak_kib" "$bp")" \
        "$wz" "$bz" "$(ratio "$wz" "$bz")" "$sz" "$sh" "$([ "$sl" = 1 ] && echo '' || echo ' !')" "$load"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
