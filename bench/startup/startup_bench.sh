#!/bin/bash
# Start-up benchmark: launches the application under X with a fresh HOME,
# five times, beside a minimal GTK + WebKitGTK window that shows a copy of the
# same sign-in page from a local file, and prints the medians of the time to
# the window mapped and to the sign-in page painted (its brand-green button on
# screen), then the idle memory of every process of each.
# The application starts its signing engine on the engine's fixed port, so run
# it in a network namespace of its own, from the source tree:
#   /work/wt/netns.sh xvfb-run -a -s "-screen 0 1600x1000x24" bench/startup/startup_bench.sh build
set -u
build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
runs=${RUNS:-5}
app=$build/sealdesk-offline
minimal=$build/bench/startup/minimal-window
probe=$build/bench/startup/paint-probe
for f in "$app" "$minimal" "$probe"; do
    [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/startup-bench-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# The baseline's page: the sign-in page and what it loads, as plain files.
mkdir -p "$tmp/page"
cp "$src"/src/{login.html,login.js,styles.css,theme.js,dialog.js} "$tmp/page/"

descendants() { # PID: it and every process below it
    echo "$1"
    local c
    for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$c"; done
}
memory() { # PID... : one line per process, name RSS and PSS in MB
    local p
    for p in "$@"; do
        [ -r "/proc/$p/status" ] || continue
        printf '  %-18s rss %6.1f MB  pss %6.1f MB\n' "$(cat /proc/"$p"/comm)" \
            "$(awk '/^VmRSS/ {print $2 / 1024}' /proc/"$p"/status)" \
            "$(awk '/^Pss:/ {print $2 / 1024}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)"
    done
}
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# Runs one launch: NAME TITLE COMMAND...; keeps mapped/painted and, for the
# last run, the idle memory after 3 s.
run_one() {
    local name=$1 title=$2 run=$3
    shift 3
    local home=$tmp/home-$name-$run
    mkdir -p "$home"
    local out
    out=$(cd "$src" && env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
        XDG_CACHE_HOME="$home/cache" "$probe" "$title" 30 "$@")
    local pid=${out#pid=}
    pid=${pid%% *}
    echo "$out" | sed 's/.*mapped_ms=\([-0-9]*\).*/\1/' >> "$tmp/$name.mapped"
    echo "$out" | sed 's/.*painted_ms=\([-0-9]*\).*/\1/' >> "$tmp/$name.painted"
    sleep 3
    local all
    all=$(descendants "$pid")
    pids+=($all)
    [ "$run" = "$runs" ] && memory $all > "$tmp/$name.memory"
    # The application leaves its engine running when it is killed: end them all.
    for p in $all; do kill -9 "$p" 2>/dev/null; done
    sleep 0.5
}

for ((run = 1; run <= runs; run++)); do
    run_one minimal "Minimal Window" "$run" "$minimal" "file://$tmp/page/login.html"
    run_one app "Corvane Sealdesk — Offline" "$run" "$app"
done

m_map=$(median < "$tmp/minimal.mapped") m_paint=$(median < "$tmp/minimal.painted")
a_map=$(median < "$tmp/app.mapped") a_paint=$(median < "$tmp/app.painted")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
main_rss() { awk 'NR == 1 {print $3}' "$1"; }
echo "start-up, median of $runs launches with a fresh HOME (ms from launch):"
printf '  %-28s %8s %8s\n' "" mapped painted
printf '  %-28s %8s %8s\n' "minimal GTK+WebKitGTK window" "$m_map" "$m_paint"
printf '  %-28s %8s %8s\n' "Corvane Sealdesk Offline" "$a_map" "$a_paint"
printf '  %-28s %8s %8s   (goal: painted <= 1.30)\n' "ratio" "$(ratio "$a_map" "$m_map")" "$(ratio "$a_paint" "$m_paint")"
echo "idle memory 3 s after the page painted, last launch:"
echo " minimal window:"
cat "$tmp/minimal.memory"
echo " Corvane Sealdesk Offline:"
cat "$tmp/app.memory"
echo "main process RSS ratio: $(ratio "$(main_rss "$tmp/app.memory")" "$(main_rss "$tmp/minimal.memory")") (goal <= 1.50)"
