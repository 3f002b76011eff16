#!/usr/bin/env bash
# Signing speed and memory of the signing engine beside poppler's `pdfsig -add-signature`, which
# signs the same file with the same key on the same SoftHSM2 token (NSS reaches it through p11-kit's
# proxy, as the engine does, and logs in with the PIN), so the token's login is paid on both sides.
#   bench/engine/engine_bench.sh [SIZES_MB...]      (default: 1 20 100)
# Prints, per size: seconds for each (median of RUNS, default 3), the ratio engine/pdfsig, the
# engine's peak resident memory (a fresh engine per size) as a multiple of the PDF's size, and each
# signed file's size as a multiple of the PDF's; the same for a 100-page document with a box on
# every page, signed once by each; then the
# engine's start-up time (launch to listening), median of 5, beside `java -version` on the same
# runtime. After each row, the engine's own time split of its median request, in milliseconds: from
# the accepted connection to its worker (accept: the socket-table look-up), the TLS handshake, reading
# the request, the checks before the PIN, the PIN dialog, the login, the signing and the answer.
# Environment: ENGINE_JAR (default app/binaries/quillcore.jar), JAVA (default app/binaries/jre/bin/java),
# RUNS (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jar=$(realpath "${ENGINE_JAR:-$root/app/binaries/quillcore.jar}")
java=${JAVA:-$root/app/binaries/jre/bin/java}
runs=${RUNS:-3}
sizes=("$@")
((${#sizes[@]})) || sizes=(1 20 100)

work=$(mktemp -d /tmp/engine-bench-XXXXXX)
engine_pid=
cleanup() {
    [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
q() { "$@" >/dev/null 2>&1; }

# One signer: the key on a SoftHSM2 token for the engine, the same key in an NSS database for pdfsig.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config SOFTHSM2_CONF=$work/softhsm2.conf
mkdir -p tokens "$XDG_CONFIG_HOME/pkcs11/modules" bin nss
echo "module: /usr/lib/softhsm/libsofthsm2.so" > "$XDG_CONFIG_HOME/pkcs11/modules/softhsm.module"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" > softhsm2.conf
q softhsm2-util --init-token --free --label Bench --pin 1234 --so-pin 5678
q openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj "/CN=Bench Signer"
q openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der
q openssl x509 -in cert.pem -outform DER -out cert.der
# pdfsig reaches the token the way the engine does: p11-kit's proxy and the module file above.
proxy=
for f in /usr/lib/*/p11-kit-proxy.so /usr/lib64/p11-kit-proxy.so /usr/lib/p11-kit-proxy.so; do
    [ -f "$f" ] && { proxy=$f; break; }
done
[ -n "$proxy" ] || { echo "p11-kit's proxy module is not installed" >&2; exit 1; }
for obj in "key.der privkey" "cert.der cert"; do
    set -- $obj
    q pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --login --pin 1234 --write-object "$1" --type "$2" \
        --id 01 --label signer
done
q certutil -N -d sql:nss --empty-password
echo | q modutil -force -dbdir sql:nss -add tokens -libfile "$proxy"
pdfsig_sign() { pdfsig -add-signature -nssdir sql:nss -nss-pwd 1234 -nick Bench:signer "$@"; }
printf '#!/bin/sh\necho 1234\n' > bin/zenity
chmod +x bin/zenity
export PATH=$work/bin:$PATH

# PDFs: of a size in MB, pages carrying incompressible images as scans do ("images"), or of a
# number of pages of plain text ("text").
make_pdf() { # images|text N OUT
    python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
kind, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
side = 512                                  # 512 x 512 RGB: 768 KiB per page
pages = max(1, n * 1024 * 1024 // (side * side * 3)) if kind == "images" else n
objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
kids = []
for i in range(pages):
    page, content, image = 4 + 3 * i, 5 + 3 * i, 6 + 3 * i
    kids.append(f"{page} 0 R")
    objs[page] = (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents {content} 0 R "
                  f"/Resources << /XObject << /Im {image} 0 R >> /Font << /F1 3 0 R >> >> >>").encode()
    if kind == "images":
        draw = b"q 500 0 0 500 47 171 cm /Im Do Q"
        pixels = os.urandom(side * side * 3)
    else:
        draw = b"BT /F1 11 Tf 14 TL 60 780 Td " + b"".join(
            b"(Page %d, line %d of a report that someone has to sign.) Tj T* " % (i + 1, k) for k in range(40)) + b"ET"
        pixels = b"\xff\xff\xff"
    w = side if kind == "images" else 1
    objs[content] = b"<< /Length %d >>\nstream\n%s\nendstream" % (len(draw), draw)
    objs[image] = (b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                   b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (w, w, len(pixels))) + pixels + b"\nendstream"
objs[2] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {pages} >>".encode()
with open(out, "wb") as f:
    f.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for n in sorted(objs):
        offsets[n] = f.tell()
        f.write(b"%d 0 obj\n" % n + objs[n] + b"\nendobj\n")
    xref = f.tell()
    size = max(objs) + 1
    f.write(b"xref\n0 %d\n0000000000 65535 f \n" % size)
    for n in range(1, size):
        f.write(b"%010d 00000 n \n" % offsets[n])
    f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref))
EOF
}

start_engine() {
    : > engine.out
    # Two malloc arenas, as the application starts it.
    (cd "$(dirname "$jar")" && MALLOC_ARENA_MAX=2 exec "$java" -Dsigner.port=0 -Dsigner.timing=1 -jar "$jar") \
        > engine.out 2> engine.err &
    engine_pid=$!
    until grep -q listening engine.out; do
        kill -0 "$engine_pid" 2>/dev/null || { cat engine.err >&2; exit 1; }
        sleep 0.01
    done
    port=$(sed -n 's/.*listening on https:\/\/127.0.0.1:\([0-9]*\).*/\1/p' engine.out)
}
stop_engine() {
    kill "$engine_pid"; wait "$engine_pid" 2>/dev/null || true
    engine_pid=
}
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The description: a box on each of the pages 1..N.
meta_for() { # N
    python3 -c '
import json, sys
print(json.dumps({"mode": "dsc", "image_base64": "", "placement_mode": "custom", "document_name": "bench",
                  "show_verified_badge": True, "appearance_style": "corvane",
                  "positions": [{"page": p, "x_percent": 0.6, "y_percent": 0.85, "width": 148.75, "height": 67.36}
                                for p in range(1, int(sys.argv[1]) + 1)]}))' "$1"
}

# One row: pdfsig and the engine (a fresh one) sign IN, RUNS times each; both results must hold one
# valid signature. Prints the medians, their ratio, the engine's peak memory and both files' growth.
measure() { # LABEL IN META
    local label=$1 in=$2 meta=$3 base=() eng=() bytes peak_kb b e
    bytes=$(stat -c %s "$in")
    for ((r = 0; r < runs; r++)); do
        rm -f base.pdf
        t=$(now); q pdfsig_sign "$in" base.pdf; base+=("$(echo "$(now) - $t" | bc)")
    done
    pdfsig -nocert base.pdf | grep -q "Signature is Valid" || { echo "pdfsig's own signature fails" >&2; exit 1; }
    start_engine
    for ((r = 0; r < runs; r++)); do
        t=$(now)
        code=$(curl -sS -k --noproxy '*' -o out.pdf -w '%{http_code}' \
            -F "pdf=@$in;type=application/pdf;filename=document.pdf" --form-string "meta=$meta" \
            "https://127.0.0.1:$port/sign")
        eng+=("$(echo "$(now) - $t" | bc)")
        [ "$code" = 200 ] || { echo "engine answered $code: $(cat out.pdf)" >&2; exit 1; }
    done
    peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$engine_pid/status")
    stop_engine
    [ -s base.pdf ] || { echo "pdfsig made no signed file" >&2; exit 1; }
    [ "$(pdfsig -nocert out.pdf | grep -c "Signature is Valid")" = 1 ] || { echo "engine: not one valid signature" >&2; exit 1; }
    b=$(printf '%s\n' "${base[@]}" | median) e=$(printf '%s\n' "${eng[@]}" | median)
    printf '%-9s %12.3f %12.3f %8.2f %11d MB %8.2f %9.2f %9.2f\n' "$label" "$b" "$e" "$(echo "$e / $b" | bc -l)" \
        $((peak_kb / 1024)) "$(echo "$peak_kb * 1024 / $bytes" | bc -l)" \
        "$(echo "$(stat -c %s out.pdf) / $bytes" | bc -l)" "$(echo "$(stat -c %s base.pdf) / $bytes" | bc -l)"
    # The engine's phases: the request of median total time.
    grep '^quillcore: timing /sign 200 ' engine.out | sort -t= -k2 -g | awk -v n="$runs" '
        NR == int((n + 1) / 2) { sub(/^quillcore: timing \/sign 200 /, ""); print "          phases ms: " $0 }'  || true
}

printf '%-9s %12s %12s %8s %14s %8s %9s %9s\n' "PDF" "pdfsig s" "engine s" "ratio" "engine peak" "x PDF" \
    "engine +" "pdfsig +"
for mb in "${sizes[@]}"; do
    make_pdf images "$mb" in.pdf
    measure "${mb} MB" in.pdf "$(meta_for 1)"
done
# A box on every page of a 100-page document: the engine's one signature carries all the stamps.
make_pdf text 100 pages.pdf
measure "100 pages" pages.pdf "$(meta_for 100)"

# A burst on a fresh engine: 24 signings at once, each with a 25 MB photo as its signature image
# (a JPEG of 6000 x 4000 pixels); one told that the engine is busy is sent again, as the user would. The
# engine's peak resident memory beside its heap's maximum.
convert -seed 7 -size 1000x1000 plasma: -resize '6000x4000!' -attenuate 0.5 +noise Gaussian -quality 96 photo.jpg
python3 - photo.jpg burst.json <<'EOF'
import base64, json, sys
image = base64.b64encode(open(sys.argv[1], "rb").read()).decode()
json.dump({"mode": "image_dsc", "image_base64": image, "placement_mode": "custom", "document_name": "bench",
           "show_verified_badge": True, "appearance_style": "corvane",
           "positions": [{"page": 1, "x_percent": 0.55, "y_percent": 0.75, "width": 178.5, "height": 84.2}]},
          open(sys.argv[2], "w"))
EOF
make_pdf text 1 one.pdf
until_signed() { # N
    local code
    while :; do
        code=$(curl -sS -k --noproxy '*' -o "burst-$1.pdf" -w '%{http_code}' -F "pdf=@one.pdf;type=application/pdf" \
            -F "meta=<burst.json" "https://127.0.0.1:$port/sign") || true
        [ "$code" = 503 ] || break
    done
    echo "$code" > "burst-$1.code"
}
start_engine
t=$(now)
burst=()
for ((n = 0; n < 24; n++)); do until_signed "$n" & burst+=($!); done
wait "${burst[@]}"
took=$(echo "$(now) - $t" | bc)
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$engine_pid/status")
heap_kb=$("$java" -XX:+PrintFlagsFinal -version 2>/dev/null | awk '$1 == "size_t" && $2 == "MaxHeapSize" {print int($4 / 1024)}')
stop_engine
signed=$(cat burst-*.code | grep -cx 200 || true)
printf 'burst of 24 signings with %d MB photos: %d signed in %.1f s; engine peak VmHWM %d MB beside a heap of at most %d MB (ratio %.2f)\n' \
    $(($(stat -c %s photo.jpg) >> 20)) "$signed" "$took" $((peak_kb / 1024)) $((heap_kb / 1024)) \
    "$(echo "$peak_kb / $heap_kb" | bc -l)"

# Start-up beside the bare runtime's own start and exit (`java -version`), taken in turns.
starts=() bare=()
for ((r = 0; r < 5; r++)); do
    t=$(now); start_engine; starts+=("$(echo "$(now) - $t" | bc)"); stop_engine
    t=$(now); q "$java" -version; bare+=("$(echo "$(now) - $t" | bc)")
done
s=$(printf '%s\n' "${starts[@]}" | median) v=$(printf '%s\n' "${bare[@]}" | median)
printf 'engine start-up (launch to listening), median of 5: %.3f s; java -version on the same runtime: %.3f s; ratio %.2f\n' \
    "$s" "$v" "$(echo "$s / $v" | bc -l)"

# The certificate listing, median of 5, with no other user's sockets and beside 40,000 of them
# (another user's connections to a listener of its own): the engine reads the kernel's socket table
# for each connection it accepts. Root only: the other user is nobody.
list_time() {
    local times=()
    for ((r = 0; r < 5; r++)); do
        t=$(now); q curl -sS -k --noproxy '*' -o /dev/null "https://127.0.0.1:$port/certificates"
        times+=("$(echo "$(now) - $t" | bc)")
    done
    printf '%s\n' "${times[@]}" | median
}
if [ "$(id -u)" = 0 ]; then
    start_engine
    alone=$(list_time)
    # Processes of nobody, each holding as many sockets as its hard limit on descriptors allows.
    coproc crowd { python3 -c '
import subprocess, sys
hold = """
import resource, socket, sys
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
server, held = socket.create_server(("127.0.0.1", 0), backlog=4096), []
try:
    for i in range((hard - 50) // 2):
        c = socket.socket()
        c.bind((f"127.0.{1 + i // 20000}.{2 + i % 200}", 0))
        c.connect(server.getsockname())
        held += [c, server.accept()[0]]
except OSError:
    pass
print(len(held) + 1, flush=True)
sys.stdin.readline()
"""
holders, held = [], 0
while held < 40000 and len(holders) < 8:
    holders.append(subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     "/usr/bin/python3", "-c", hold], cwd="/", stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True))
    held += int(holders[-1].stdout.readline())
print(held, flush=True)
sys.stdin.readline()
for h in holders:
    h.kill()
    h.wait()
'; }
    read -r held <&"${crowd[0]}"
    crowded=$(list_time)
    echo >&"${crowd[1]}"
    wait "$crowd_PID" || true
    stop_engine
    printf 'certificate listing, median of 5: %.3f s; beside %d sockets of another user: %.3f s; ratio %.2f\n' \
        "$alone" "$held" "$crowded" "$(echo "$crowded / $alone" | bc -l)"
fi
