#!/bin/bash
# A document signed through the real window with the real engine, run under Xvfb by ctest:
#   window_sign.sh TESTHOST X11-CLOSE ENGINE-TREE
# The application starts the engine from ENGINE-TREE (quillcore.jar, lib/, jre) as it starts it
# from app/binaries; the engine reaches a SoftHSM2 token through p11-kit's proxy and a stand-in
# zenity answers the PIN. A test page lists the certificates and signs a real PDF through the
# bridge; pdfsig checks the signed file; closing the window stops the engine.
set -u

host=$1
closer=$2
tree=$3
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp window-sign
engine_started() { sed -n 's/.*Java engine started, PID: \([0-9]*\).*/\1/p' "$tmp/app.err" 2>/dev/null; }
cleanup_more() {
    local pid
    pid=$(engine_started)
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
}
show_log() { cat "$tmp/app.err" 2>/dev/null; }
q() { "$@" >/dev/null 2>&1 || { echo "setup failed: $*" >&2; exit 1; }; }

private_home
export SOFTHSM2_CONF=$tmp/softhsm2.conf
unset SIGNER_PKCS11_MODULE SIGNER_PIN_DIALOG
mkdir -p "$HOME/Documents" "$XDG_CONFIG_HOME/pkcs11/modules" "$tmp/tokens" "$tmp/bin" "$tmp/work/app"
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
printf '#!/bin/sh\necho "$*" >> "%s/pin-asked"\necho 2468\n' "$tmp" > "$tmp/bin/zenity"
chmod +x "$tmp/bin/zenity"
export PATH=$tmp/bin:$PATH
ln -s "$tree" "$tmp/work/app/binaries"

# The page: waits for the engine to answer, then signs the document in a box.
cat > "$tmp/sign.html" <<EOF
<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>Sign test</title></head><body>
<script>
const pdf = '$(base64 -w0 "$pdf")';
(async () => {
  const out = (name, value) => console.log('RESULT ' + name + ' ' + JSON.stringify(value));
  const invoke = window.__SHELL__.core.invoke;
  let certs = { status: false };
  for (let i = 0; i < 120 && !(certs.status && certs.certificates.length); i++) {
    certs = await invoke('list_certificates');
    if (!certs.status) await new Promise((r) => setTimeout(r, 250));
  }
  out('certs', certs.certificates.map((c) => c.cn));
  const reply = await invoke('sign_pdf_with_image', { payload: {
    pdf_base64: pdf, image_base64: '', doc_title: 'Window test', mode: 'dsc', reason: 'Window',
    boxes: [{ page: 1, x_percent: 0.6, y_percent: 0.8, width_percent: 0.25, height_percent: 0.08,
              page_width: 609.7, page_height: 789.0 }] } }).catch((e) => ({ success: false, message: e }));
  const r = typeof reply === 'string' ? JSON.parse(reply) : reply;
  out('sign', { success: r.success, message: r.message, path: r.signed_path });
  console.log('DONE');
})();
</script></body></html>
EOF

cd "$tmp/work" || exit 1
SEALDESK_TEST_PAGE=$tmp/sign.html "$host" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!
wait_for_text "$tmp/app.err" "CONSOLE LOG DONE" 120 || give_up "the test page finished"

check "the engine lists the token's certificate" test "$(result app certs)" = '["Window Signer"]'
sign=$(result app sign)
path=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["path"] or "")' "$sign")
check "the window's signing succeeds: $sign" test -n "$path"
check "the PIN was asked once" test "$(wc -l < "$tmp/pin-asked" 2>/dev/null)" = 1
if [ -n "$path" ]; then
    sig=$(pdfsig "$path")
    check "pdfsig finds one valid signature" grep -q "Signature is Valid." <<<"$sig"
    check "signed by the token's certificate" grep -q "Common Name: Window Signer" <<<"$sig"
    check "qpdf --check passes" qpdf --check "$path"
fi

engine=$(engine_started)
find_window || give_up "the window is there to close"
close_app
check "the engine is gone" gone "$engine"
window_done "window signing checks"
