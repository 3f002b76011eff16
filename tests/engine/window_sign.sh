#!/bin/bash
# The real window with the real engine, run under Xvfb by ctest:
#   window_sign.sh TESTHOST X11-CLOSE ENGINE-TREE
# ENGINE-TREE is the development tree's app/binaries (quillcore.jar, lib/, jre): the test program
# lives in this source tree's build folder, so the application starts that engine, and never the
# app/binaries/jre/bin/java planted in the working folder it is started from. The engine reaches a
# SoftHSM2 token through p11-kit's proxy.
#   run 0  no engine of ours (the test build pointed at an empty folder): a listener on the
#          engine's port gets no connection, and calls say why the engine could not start;
#   run 1  SIGTERM ends the application as closing the window does: code 0, the engine stopped;
#   run 2  SIGKILL: the engine ends by itself when the application's end of its input closes, and
#          its work folder goes with it;
#   run 3  the next start lists the certificates, then its engine is killed (kill -9); the signing
#          that follows starts it again and signs a real PDF; the PIN is typed into the real zenity
#          dialog, which is attached to the main window (its WM_TRANSIENT_FOR, read with xprop);
#          pdfsig checks the signed file; closing the window stops the engine;
#   run 4  SIGTERM to the engine while its PIN dialog is open: the dialog goes off the screen and
#          the engine's work folder (with the request's copy of the document) is removed;
#   run 5  the window closed while the PIN dialog is open: the same, through the application's stop;
#          the signing the close ended is logged at info, not as an error;
#   run 6  kill -9 to the engine while its PIN dialog is open: the application ends the dialog (it
#          runs in a session of its own), the next signing starts the engine again and shows one
#          dialog, the only one, which closing the window ends; the signing the kill cut short says
#          that the engine stopped unexpectedly and is being started again;
#   run 7  another user holds the engine's port while the application starts: calls say so and start
#          nothing while it is held; the first call after it is let go starts the engine and lists.
set -u

host=$1
closer=$2
tree=$3
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp window-sign
# The engine as the application finds it by itself.
unset SEALDESK_TEST_ENGINE_DIR
engines_started() { sed -n 's/.*Java engine started, PID: \([0-9]*\).*/\1/p' "$tmp"/run*.err 2>/dev/null; }
cleanup_more() {
    local pid
    for pid in $(engines_started); do kill -9 "$pid" 2>/dev/null; done
    [ -n "${listener_pid:-}" ] && kill "$listener_pid" 2>/dev/null
}
run=
show_log() { [ -n "$run" ] && cat "$tmp/$run.err" 2>/dev/null; }
q() { "$@" >/dev/null 2>&1 || { echo "setup failed: $*" >&2; exit 1; }; }
needs xdotool xprop zenity pdfsig qpdf softhsm2-util pkcs11-tool

private_home
export SOFTHSM2_CONF=$tmp/softhsm2.conf
unset SIGNER_PKCS11_MODULE SIGNER_PIN_DIALOG
mkdir -p "$HOME/Documents" "$XDG_CONFIG_HOME/pkcs11/modules" "$tmp/tokens" "$tmp/bin" "$tmp/work/app/binaries/jre/bin"
echo 'XDG_DOCUMENTS_DIR="$HOME/Documents"' > "$XDG_CONFIG_HOME/user-dirs.dirs"
echo "module: /usr/lib/softhsm/libsofthsm2.so" > "$XDG_CONFIG_HOME/pkcs11/modules/softhsm.module"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$tmp" > "$SOFTHSM2_CONF"

# A token holding one self-signed signer certificate and its key.
q softhsm2-util --init-token --free --label Window --pin 2468 --so-pin 13579
q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
    -subj "/CN=Window Signer"
q openssl pkcs8 -topk8 -nocrypt -in "$tmp/key.pem" -outform DER -out "$tmp/key.der"
q openssl x509 -in "$tmp/cert.pem" -outform DER -out "$tmp/cert.der"
for obj in "key.der privkey" "cert.der cert"; do
    set -- $obj
    q pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --login --pin 2468 --write-object "$tmp/$1" \
        --type "$2" --id 01 --label window
done
# The real dialog, each call's process id noted (exec keeps it).
printf '#!/bin/sh\necho $$ >> "%s/pin-asked"\nexec %s "$@"\n' "$tmp" "$(command -v zenity)" > "$tmp/bin/zenity"
chmod +x "$tmp/bin/zenity"
export PATH=$tmp/bin:$PATH

# Another user's runtime in the folder the application is started from.
printf '#!/bin/sh\ntouch "%s/planted-ran"\necho "quillcore-key sha256//planted"\nexec sleep 300\n' "$tmp" \
    > "$tmp/work/app/binaries/jre/bin/java"
chmod +x "$tmp/work/app/binaries/jre/bin/java"
: > "$tmp/work/app/binaries/quillcore.jar"

# The pages. probe: one call of each kind, answered at once. ready: waits for the engine's
# certificates. sign: the same, then signs the document in a box.
page() { # NAME BODY
    cat > "$tmp/$1.html" <<EOF
<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>Sign test</title></head><body>
<script>
const out = (name, value) => console.log('RESULT ' + name + ' ' + JSON.stringify(value));
const invoke = window.__SHELL__.core.invoke;
const pdf = '$(base64 -w0 "$pdf")';
const sign = () => invoke('sign_pdf_with_image', { payload: {
  pdf_base64: pdf, image_base64: '', doc_title: 'Window test', mode: 'dsc', reason: 'Window',
  boxes: [{ page: 1, x_percent: 0.6, y_percent: 0.8, width_percent: 0.25, height_percent: 0.08,
            page_width: 609.7, page_height: 789.0 }] } })
  .then((r) => (typeof r === 'string' ? JSON.parse(r) : r), (e) => ({ success: false, message: e }));
const certificates = async () => {
  let certs = { status: false };
  for (let i = 0; i < 120 && !(certs.status && certs.certificates.length); i++) {
    certs = await invoke('list_certificates');
    if (!certs.status) await new Promise((r) => setTimeout(r, 250));
  }
  return certs;
};
(async () => {
$2
  console.log('DONE');
})();
</script></body></html>
EOF
}
page probe "  out('certs', await invoke('list_certificates'));
  const r = await sign();
  out('sign', r.message);"
page ready "  out('certs', (await certificates()).certificates.map((c) => c.cn));"
page sign "  out('certs', (await certificates()).certificates.map((c) => c.cn));
  console.log('LISTED');
  await new Promise((r) => addEventListener('mousedown', r, { once: true }));
  const r = await sign();
  out('sign', { success: r.success, message: r.message, path: r.signed_path });"
page port "  out('held', await invoke('list_certificates'));
  out('held_again', await invoke('list_certificates'));
  console.log('HELD');
  await new Promise((r) => addEventListener('mousedown', r, { once: true }));
  const certs = await invoke('list_certificates');
  out('freed', { status: certs.status, message: certs.message, cns: certs.certificates.map((c) => c.cn) });"
page sign_twice "  out('certs', (await certificates()).certificates.map((c) => c.cn));
  console.log('LISTED');
  for (const n of [1, 2]) {
    await new Promise((r) => addEventListener('mousedown', r, { once: true }));
    const r = await sign();
    out('sign' + n, { success: r.success, message: r.message });
  }"

start_run() { # RUN PAGE
    run=$1
    SEALDESK_TEST_PAGE=$tmp/$2.html "$host" > "$tmp/$run.out" 2> "$tmp/$run.err" &
    app_pid=$!
    wait_for_text "$tmp/$run.err" "CONSOLE LOG DONE" 120 || give_up "$run: the test page finished"
}
engine_of() { sed -n 's/.*Java engine started, PID: \([0-9]*\).*/\1/p' "$tmp/$1.err"; }
ends_within() { # PID SECONDS
    local i
    [ -n "$1" ] || return 1
    for ((i = 0; i < $2 * 10; i++)); do
        gone "$1" && return 0
        sleep 0.1
    done
    return 1
}
# No PIN dialog on the screen, within 5 s (a dialog goes with its process).
no_pin_dialog() {
    local i
    for ((i = 0; i < 50; i++)); do
        [ -z "$(xdotool search --onlyvisible --name '^Token PIN$' 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    return 1
}

cd "$tmp/work" || exit 1

# ---- run 0: no engine of ours, a stranger on the port ----------------------------------------
python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 18899)); s.listen(8)
open(sys.argv[1], "w").close()
while True:
    c, _ = s.accept()
    open(sys.argv[1], "a").write("connection\n")
    c.close()' "$tmp/listener.log" &
listener_pid=$!
for ((i = 0; i < 100; i++)); do [ -e "$tmp/listener.log" ] && break; sleep 0.1; done
SEALDESK_TEST_ENGINE_DIR=$tmp/none start_run run0 probe
why="java not found. Tried: [\\\"$tmp/none/binaries: no such folder\\\", \\\"$tmp/none: no such folder\\\"]"
expect_result run0 certs "{\"status\":false,\"message\":\"The signing engine could not start: $why\",\"certificates\":[]}"
expect_result run0 sign "\"The signing engine could not start: $why\""
check "run0: the listener on the engine's port got no connection" test ! -s "$tmp/listener.log"
find_window || give_up "run0: the window is there to close"
close_app run0
kill "$listener_pid" 2>/dev/null
wait "$listener_pid" 2>/dev/null
listener_pid=

# ---- run 1: SIGTERM --------------------------------------------------------------------------
start_run run1 ready
check "run1: the engine lists the token's certificate" test "$(result run1 certs)" = '["Window Signer"]'
engine=$(engine_of run1)
kill -TERM "$app_pid"
wait_app
check "run1: SIGTERM ends the application with code 0" test "$app_status" = 0
check "run1: the engine is stopped" ends_within "$engine" 10
check "run1: as a window close" grep -qF "Window event triggered Java shutdown" "$tmp/run1.err"

# ---- run 2: SIGKILL --------------------------------------------------------------------------
start_run run2 ready
check "run2: the engine lists the token's certificate" test "$(result run2 certs)" = '["Window Signer"]'
engine=$(engine_of run2)
work=$(ls -d /tmp/quillcore-engine-"$engine"-* 2>/dev/null)
check "run2: the engine has its work folder" test -n "$work"
kill -9 "$app_pid"
wait "$app_pid" 2>/dev/null
app_pid=
check "run2: the engine ends by itself" ends_within "$engine" 30
check "run2: its work folder is removed" test ! -e "${work:-/nonexistent}"

# ---- run 3: the next start signs, the PIN typed into the dialog above the window -------------
run=run3
SEALDESK_TEST_PAGE=$tmp/sign.html "$host" > "$tmp/run3.out" 2> "$tmp/run3.err" &
app_pid=$!
find_window || give_up "run3: the window shows"
pin_dialog() {
    local i
    dialog=
    for ((i = 0; i < 1200; i++)); do
        dialog=$(xdotool search --onlyvisible --name '^Token PIN$' 2>/dev/null | head -n1)
        [ -n "$dialog" ] && return 0
        sleep 0.1
    done
    return 1
}
# The engine dies after listing the certificates: the signing starts it again.
wait_for_text "$tmp/run3.err" "CONSOLE LOG LISTED" 120 || give_up "run3: the certificates are listed"
first=$(engine_of run3 | head -n1)
kill -9 "$first"
wait_for_text "$tmp/run3.err" "the next call starts it again" 30 || give_up "run3: the killed engine is noticed"
click "[200, 200]"
pin_dialog || give_up "run3: the PIN dialog shows"
owner=$(xprop -id "$dialog" WM_TRANSIENT_FOR)
check "run3: the PIN dialog is transient for the main window ($owner)" \
    test "${owner##* }" = "$(printf '0x%x' "$window")"
xdotool windowfocus --sync "$dialog"
xdotool type --delay 30 2468
xdotool key Return
wait_for_text "$tmp/run3.err" "CONSOLE LOG DONE" 120 || give_up "run3: the test page finished"

check "run3: the engine lists the token's certificate" test "$(result run3 certs)" = '["Window Signer"]'
check "run3: the development tree's engine ran" grep -qF "Found java at: \"$tree/jre/bin/java\"" "$tmp/run3.err"
sign=$(result run3 sign)
path=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["path"] or "")' "$sign")
check "run3: the window's signing succeeds: $sign" test -n "$path"
check "run3: the PIN was asked once" test "$(wc -l < "$tmp/pin-asked" 2>/dev/null)" = 1
check "run3: the signing ran on a second engine" test "$(engine_of run3 | wc -l)" = 2
if [ -n "$path" ]; then
    sig=$(pdfsig "$path")
    check "run3: pdfsig finds one valid signature" grep -q "Signature is Valid." <<<"$sig"
    check "run3: signed by the token's certificate" grep -q "Common Name: Window Signer" <<<"$sig"
    check "run3: qpdf --check passes" qpdf --check "$path"
fi
engine=$(engine_of run3 | tail -n1)
close_app run3
check "run3: the engine is gone" ends_within "$engine" 10

# ---- run 4: SIGTERM to the engine while the PIN dialog is open -------------------------------
run=run4
: > "$tmp/pin-asked"
SEALDESK_TEST_PAGE=$tmp/sign.html "$host" > "$tmp/run4.out" 2> "$tmp/run4.err" &
app_pid=$!
find_window || give_up "run4: the window shows"
wait_for_text "$tmp/run4.err" "CONSOLE LOG LISTED" 120 || give_up "run4: the certificates are listed"
click "[200, 200]"
pin_dialog || give_up "run4: the PIN dialog shows"
grab_dialog=$tmp/pin-dialog.png
import -silent -window root "$grab_dialog" && keep_picture "$grab_dialog" pin-dialog
engine=$(engine_of run4)
asked=$(cat "$tmp/pin-asked")
work=$(ls -d /tmp/quillcore-engine-"$engine"-* 2>/dev/null)
check "run4: the request's copy of the document is in the engine's folder" \
    test -n "$(find "${work:-/nonexistent}" -name input.pdf 2>/dev/null)"
kill -TERM "$engine"
check "run4: the engine ends within 2 s" ends_within "$engine" 2
check "run4: the dialog's process is gone" ends_within "${asked:-0}" 2
check "run4: no PIN dialog is on the screen" no_pin_dialog
check "run4: the engine's folder is removed" test ! -e "${work:-/nonexistent}"
wait_for_text "$tmp/run4.err" "CONSOLE LOG DONE" 60 || give_up "run4: the test page finished"
close_app run4

# ---- run 5: the window closed while the PIN dialog is open -----------------------------------
run=run5
: > "$tmp/pin-asked"
SEALDESK_TEST_PAGE=$tmp/sign.html "$host" > "$tmp/run5.out" 2> "$tmp/run5.err" &
app_pid=$!
find_window || give_up "run5: the window shows"
wait_for_text "$tmp/run5.err" "CONSOLE LOG LISTED" 120 || give_up "run5: the certificates are listed"
click "[200, 200]"
pin_dialog || give_up "run5: the PIN dialog shows"
engine=$(engine_of run5)
asked=$(cat "$tmp/pin-asked")
work=$(ls -d /tmp/quillcore-engine-"$engine"-* 2>/dev/null)
check "run5: the engine has its folder" test -n "$work"
close_app run5
check "run5: the engine is gone" ends_within "$engine" 3
check "run5: the dialog's process is gone" ends_within "${asked:-0}" 3
check "run5: no PIN dialog is on the screen" no_pin_dialog
check "run5: the engine's folder is removed" test ! -e "${work:-/nonexistent}"
check "run5: the engine ended within its grace" bash -c '! grep -q "did not end within" "$0"' "$tmp/run5.err"
check "run5: no error is logged for the signing the close ended" bash -c '! grep -a "error\]" "$0"' "$tmp/run5.err"
check "run5: the signing's end is logged at info" grep -aq 'info \].*Signing ended as the engine was stopped: ' "$tmp/run5.err"

# ---- run 6: the engine killed while its PIN dialog is open ----------------------------------
run=run6
: > "$tmp/pin-asked"
open_dialogs() { local pid n=0; for pid in $(cat "$tmp/pin-asked"); do gone "$pid" || n=$((n + 1)); done; echo "$n"; }
SEALDESK_TEST_PAGE=$tmp/sign_twice.html "$host" > "$tmp/run6.out" 2> "$tmp/run6.err" &
app_pid=$!
find_window || give_up "run6: the window shows"
wait_for_text "$tmp/run6.err" "CONSOLE LOG LISTED" 120 || give_up "run6: the certificates are listed"
click "[200, 200]"
pin_dialog || give_up "run6: the PIN dialog shows"
engine=$(engine_of run6 | tail -n1)
asked=$(head -n1 "$tmp/pin-asked")
kill -KILL "$engine"
check "run6: the killed engine's dialog process is gone" ends_within "${asked:-0}" 5
check "run6: no PIN dialog is on the screen" no_pin_dialog
wait_for_text "$tmp/run6.err" "CONSOLE LOG RESULT sign1" 60 || give_up "run6: the first signing answered"
sign1=$(grep -F "CONSOLE LOG RESULT sign1 " "$tmp/run6.err")
check "run6: the cut signing says the engine is being started again: $sign1" \
    grep -qE '"message":"The signing engine stopped unexpectedly \(.*\); it is being started again: try again' <<<"$sign1"
click "[200, 200]"
asked_again() { local i; for ((i = 0; i < 600; i++)); do [ "$(wc -l < "$tmp/pin-asked")" -ge 2 ] && return 0; sleep 0.1; done; return 1; }
asked_again || give_up "run6: the next signing asks for the PIN"
pin_dialog || give_up "run6: the next signing's PIN dialog shows"
check "run6: the engine was started again" test "$(engine_of run6 | wc -l)" = 2
check "run6: one PIN dialog on the screen" \
    test "$(xdotool search --onlyvisible --name '^Token PIN$' 2>/dev/null | wc -l)" = 1
check "run6: one dialog process" test "$(open_dialogs)" = 1
close_app run6
no_dialog_process() {
    local i
    for ((i = 0; i < 50; i++)); do
        [ "$(open_dialogs)" = 0 ] && return 0
        sleep 0.1
    done
    return 1
}
check "run6: no dialog process is left" no_dialog_process
check "run6: no PIN dialog is on the screen after the close" no_pin_dialog

# ---- run 7: the port held by another user, then let go -------------------------------------
run=run7
holder=(python3)
[ "$(id -u)" = 0 ] && holder=(setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3)
# A listener as another program would hold it; connections of the runs before
# may still linger on the port (TIME_WAIT), and the last engine may still be
# letting it go.
"${holder[@]}" -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
for _ in range(100):
    try:
        s.bind(("127.0.0.1", 18899)); break
    except OSError:
        time.sleep(0.1)
s.listen(); time.sleep(600)' &
listener_pid=$!
port_held() { ! python3 -c 'import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 18899))' 2>/dev/null; }
for ((i = 0; i < 100; i++)); do port_held && break; sleep 0.1; done
port_held || give_up "run7: the other user holds the port"
SEALDESK_TEST_PAGE=$tmp/port.html "$host" > "$tmp/run7.out" 2> "$tmp/run7.err" &
app_pid=$!
find_window || give_up "run7: the window shows"
wait_for_text "$tmp/run7.err" "CONSOLE LOG HELD" 120 || give_up "run7: the calls while the port is held answered"
held='{"status":false,"message":"The signing engine could not start: port 18899 is in use by another program; close that program and try again","certificates":[]}'
expect_result run7 held "$held"
expect_result run7 held_again "$held"
check "run7: no start while the port is held" test "$(engine_of run7 | wc -l)" = 1
kill "$listener_pid" 2>/dev/null
wait "$listener_pid" 2>/dev/null
listener_pid=
click "[200, 200]"
wait_for_text "$tmp/run7.err" "CONSOLE LOG DONE" 120 || give_up "run7: the call after the port was let go answered"
expect_result run7 freed '{"status":true,"message":"","cns":["Window Signer"]}'
check "run7: that call started the engine" test "$(engine_of run7 | wc -l)" = 2
engine=$(engine_of run7 | tail -n1)
close_app run7
check "run7: the engine is gone" ends_within "$engine" 10

check "the runtime planted in the working folder never ran" test ! -e "$tmp/planted-ran"
window_done "window signing checks"
