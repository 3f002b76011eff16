#!/bin/bash
# Signing one PDF of 1, 20 and 100 MB three ways, against the same stand-in
# engine in the same run, and the peak memory of each process:
#   window:  the real window (page -> bridge -> back end -> engine -> back),
#            timed in the page from reading the file to the parsed reply;
#   command: build/sealdesk-cmd answering one sign_pdf_with_image line;
#   curl:    the same PDF and description posted to the engine's /sign.
# Run from the worktree inside a private network namespace (port 18899):
#   /work/wt/netns.sh xvfb-run -a bench/window/sign_window.sh [1,20,100] [runs]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/window
sizes=${1:-1,20,100}
runs=${2:-3}
host=$root/build/tests/shell/sealdesk-offline-testhost
cmd=$root/build/sealdesk-cmd
engine_bin=$root/build/standin-engine
for f in "$host" "$cmd" "$engine_bin"; do [ -x "$f" ] || { echo "not built: $f" >&2; exit 1; }; done

tmp=$(mktemp -d /tmp/sign-window-bench-XXXXXX)
engine_pid=
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
export SEALDESK_LOG=warn
mkdir -p "$XDG_CONFIG_HOME" "$HOME/Documents" "$tmp/work" "$tmp/engine/jre/bin"
echo 'XDG_DOCUMENTS_DIR="$HOME/Documents"' > "$XDG_CONFIG_HOME/user-dirs.dirs"

"$engine_bin" -Dsigner.port=18899 --log="$tmp/engine.log" > "$tmp/engine.out" 2>&1 &
engine_pid=$!
for _ in $(seq 100); do grep -q listening "$tmp/engine.log" 2>/dev/null && break; sleep 0.05; done
# The window's own engine launch (the test build looks in $tmp/engine only)
# starts nothing but hands over the key of the stand-in above, which answers.
export SEALDESK_TEST_ENGINE_DIR=$tmp/engine
printf '#!/bin/sh\n%s\nexec sleep 3600\n' "$(grep -m1 '^quillcore-key ' "$tmp/engine.out" | sed 's/^/echo /')" \
    > "$tmp/engine/jre/bin/java"
chmod +x "$tmp/engine/jre/bin/java"
# A jar whose manifest names no library.
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n")' "$tmp/engine/quillcore.jar"

kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
sub_pids() { # the web view's helper processes of the application: NAME-PATTERN
    for p in $(pgrep -P "$app_pid"); do
        grep -q "$1" "/proc/$p/comm" 2>/dev/null && echo "$p"
    done
}
meta='{"mode":"dsc","image_base64":"","placement_mode":"custom","positions":[{"page":1,"x_percent":0.65,"y_percent":0.85,"width":148.75,"height":67.36}],"document_name":"bench","show_verified_badge":true,"appearance_style":"corvane"}'
echo "$meta" > "$tmp/meta.json"

printf 'Signing one PDF (median of %s runs); ratios against curl to the same engine; peak: peak RSS\n' "$runs"
printf '%7s %8s %9s %9s %7s %7s %7s %10s %10s %10s %10s\n' size "curl s" "cmd s" "window s" "read s" "cmd/c" "win/c" \
    "cmd MiB" "app MiB" "web MiB" "net MiB"
IFS=, read -ra list <<< "$sizes"
for mb in "${list[@]}"; do
    size=$((mb * 1024 * 1024))
    pdf=$tmp/doc.pdf
    node -e "const {makePdf}=require('$here/make_pdf.js'); require('fs').writeFileSync('$pdf', makePdf($size, $mb));"
    node -e "const {signRequest}=require('$here/request.js'); const b=require('fs').readFileSync('$pdf').toString('base64');
      process.stdout.write(JSON.stringify({id:1,cmd:'sign_pdf_with_image',args:{payload:signRequest(b)}})+'\n');" > "$tmp/request.json"
    node -e "const fs=require('fs'); const t=fs.readFileSync('$here/page.html','utf8');
      fs.writeFileSync('$tmp/page.html', t.replace('// @MAKE_PDF@', () => fs.readFileSync('$here/make_pdf.js','utf8'))
        .replace('// @REQUEST@', () => fs.readFileSync('$here/request.js','utf8')).replace('@SIZE@', '$size').replace('@SEED@', '$mb'));"
    curl_t=() cmd_t=() win_t=() read_t=()
    cmd_peak=0 app_peak=0 web_peak=0 net_peak=0
    for ((r = 0; r < runs; r++)); do
        s=$(date +%s.%N)
        curl -sk --noproxy '*' -H 'Expect:' -o "$tmp/curl-out.pdf" -F "pdf=@$pdf;type=application/pdf;filename=document.pdf" \
            -F "meta=<$tmp/meta.json" https://127.0.0.1:18899/sign
        curl_t+=("$(echo "$(date +%s.%N) - $s" | bc)")

        s=$(date +%s.%N)
        /usr/bin/time -f '%M' -o "$tmp/cmd.time" "$cmd" < "$tmp/request.json" > "$tmp/cmd.out"
        cmd_t+=("$(echo "$(date +%s.%N) - $s" | bc)")
        grep -q '"success":true' "$tmp/cmd.out" || { echo "command failed: $(head -c 300 "$tmp/cmd.out")" >&2; exit 1; }
        cmd_peak=$(( $(cat "$tmp/cmd.time") > cmd_peak ? $(cat "$tmp/cmd.time") : cmd_peak ))

        (cd "$tmp/work" && SEALDESK_TEST_PAGE=$tmp/page.html exec "$host" > "$tmp/app.out" 2> "$tmp/app.err") &
        app_pid=$!
        for _ in $(seq 600); do grep -q "CONSOLE LOG READY" "$tmp/app.err" && break; sleep 0.1; done
        sleep 0.5
        for p in "$app_pid" $(sub_pids WebKit); do echo 5 > "/proc/$p/clear_refs" 2>/dev/null || true; done
        for _ in $(seq 3000); do grep -qE "CONSOLE LOG (RESULT|FAILED)" "$tmp/app.err" && break; sleep 0.1; done
        line=$(grep -E "CONSOLE LOG (RESULT|FAILED)" "$tmp/app.err" | sed 's/.*CONSOLE LOG //')
        case $line in RESULT*) ;; *) echo "window failed: $line" >&2; tail -5 "$tmp/app.err" >&2; exit 1;; esac
        win_t+=("$(echo "$line" | awk '{print $2}')")
        read_t+=("$(echo "$line" | awk '{print $3}')")
        a=$(kib "$app_pid" VmHWM); w=0; n=0
        for p in $(sub_pids WebKitWebProces); do w=$(kib "$p" VmHWM); done
        for p in $(sub_pids WebKitNetworkPr); do n=$(kib "$p" VmHWM); done
        app_peak=$((a > app_peak ? a : app_peak)); web_peak=$((w > web_peak ? w : web_peak)); net_peak=$((n > net_peak ? n : net_peak))
        [ -n "${BENCH_KEEP_LOG:-}" ] && cp "$tmp/app.err" "$BENCH_KEEP_LOG"
        kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=
        rm -f "$HOME/Documents"/CorvaneSealdesk/Signed/* 2>/dev/null || true
    done
    c=$(printf '%s\n' "${curl_t[@]}" | median)
    m=$(printf '%s\n' "${cmd_t[@]}" | median)
    w=$(printf '%s\n' "${win_t[@]}" | median)
    rd=$(printf '%s\n' "${read_t[@]}" | median)
    printf '%4d MB %8.3f %9.3f %9.3f %7.3f %7.2f %7.2f %10.1f %10.1f %10.1f %10.1f\n' "$mb" "$c" "$m" "$w" "$rd" \
        "$(echo "$m / $c" | bc -l)" "$(echo "$w / $c" | bc -l)" "$(echo "$cmd_peak / 1024" | bc -l)" \
        "$(echo "$app_peak / 1024" | bc -l)" "$(echo "$web_peak / 1024" | bc -l)" "$(echo "$net_peak / 1024" | bc -l)"
done
echo "read: the page's reading of the file as base64 (part of window)"
echo "peaks: cmd = sealdesk-cmd; app = the window's process; web/net = its web and network processes (reset after the page made its file)"
