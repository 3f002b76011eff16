#!/bin/bash
# The update in the real window under Xvfb (run through xvfb-run by ctest):
#   window_update.sh APP UPDATE-SERVER-SCRIPT
# The test build of the application, installed as the release archive lays it
# out in a private HOME (versions/0.2.4, `current`, the launcher), started
# through the launcher and signed in. The stand-in update server offers 0.2.5,
# a signed archive whose program only notes that it ran. The dashboard offers
# it; a click on Install Now downloads and installs it. A restart that fails
# (the new program's interpreter is missing) puts 0.2.4 back with its engine;
# the next try restarts into 0.2.5 with the old engine stopped. Screenshots go to
# $SEALDESK_SHOT_DIR when it is set.
set -u

app=$1
server_script=$2

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp window-update
# Each version finds its engine beside itself, as an installed copy does.
unset SEALDESK_TEST_ENGINE_DIR
server_pid=
cleanup_more() { [ -n "$server_pid" ] && { kill -9 "$server_pid"; wait "$server_pid"; } 2>/dev/null; }
show_log() { cat "$tmp/app.err" 2>/dev/null; }
wait_for() { # SECONDS COMMAND...: polls until the command succeeds
    local deadline=$((SECONDS + $1))
    shift
    while [ "$SECONDS" -lt "$deadline" ]; do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}
shot() { # NAME
    [ -n "${SEALDESK_SHOT_DIR:-}" ] || return 0
    mkdir -p "$SEALDESK_SHOT_DIR"
    timeout 5 import -silent -window root "$SEALDESK_SHOT_DIR/update-$1.png"
}
needs xdotool import convert compare minisign tar python3 openssl desktop-file-validate
private_home

# ---- the install: 0.2.4 as the release archive lays it out ----------------------
root=$HOME/.local/opt/corvane-sealdesk
old=$root/versions/0.2.4
mkdir -p "$old/binaries/jre/bin" "$HOME/.local/bin"
cp "$app" "$old/sealdesk-offline"
printf '#!/bin/sh\necho $$ > "%s"\nexec sleep 300\n' "$tmp/engine.pid" > "$old/binaries/jre/bin/java"
chmod +x "$old/binaries/jre/bin/java"
manifest_only_jar "$old/binaries/quillcore.jar"
ln -s versions/0.2.4 "$root/current"
ln -s ../opt/corvane-sealdesk/current/sealdesk-offline "$HOME/.local/bin/sealdesk-offline"

# ---- the release: 0.2.5, signed ---------------------------------------------------
minisign -G -W -p "$tmp/test.pub" -s "$tmp/test.key" > /dev/null 2>&1 || give_up "a key pair is made"
new=$tmp/build/sealdesk-offline-0.2.5
mkdir -p "$new/binaries/jre/bin" "$new/share/applications"
# Its interpreter is a link the test can take away, so that starting it fails.
ln -s /bin/sh "$tmp/interp"
printf '#!%s\necho "$0 $*" > "%s"\n' "$tmp/interp" "$tmp/relaunched" > "$new/sealdesk-offline"
chmod 755 "$new/sealdesk-offline"
cp "$old/binaries/jre/bin/java" "$new/binaries/jre/bin/java"
manifest_only_jar "$new/binaries/quillcore.jar"
# Enough to watch the progress: 2 MiB that do not compress, sent slowly.
head -c 2097152 /dev/urandom > "$new/binaries/lib-data.bin"
printf '#!/bin/sh\n' > "$new/install.sh"
printf '[Desktop Entry]\nType=Application\nName=Sealdesk 0.2.5\nExec=sealdesk-offline\n' \
    > "$new/share/applications/sealdesk-offline.desktop"
mkdir -p "$tmp/server/www/files" "$tmp/server/www/real"
archive=sealdesk-offline-0.2.5-linux-x86_64.tar.gz
tar -czf "$tmp/server/www/files/$archive" -C "$tmp/build" sealdesk-offline-0.2.5
minisign -S -s "$tmp/test.key" -m "$tmp/server/www/files/$archive" -t 'sealdesk 0.2.5' > /dev/null 2>&1 ||
    give_up "the archive is signed"
# The server first hands out a tampered copy of the signed archive.
cp "$tmp/server/www/files/$archive" "$tmp/good.tar.gz"
python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 1; open(p, "wb").write(b)' \
    "$tmp/server/www/files/$archive"

python3 "$server_script" "$tmp/server" > "$tmp/server.port" 2> "$tmp/server.err" &
server_pid=$!
wait_for 20 test -s "$tmp/server.port" || give_up "the stand-in update server starts"
port=$(head -n1 "$tmp/server.port")
origin=https://127.0.0.1:$port
python3 -c '
import json, sys
out, url, sig = sys.argv[1:]
json.dump({"version": "0.2.5", "notes": "Signing is faster.\nThe window remembers its size.",
           "pub_date": "2026-12-01T00:00:00+00:00",
           "platforms": {"linux-x86_64": {"url": url, "signature": open(sig).read()}}}, open(out, "w"))
' "$tmp/server/www/real/release.json" "$origin/files/$archive" "$tmp/server/www/files/$archive.minisig" ||
    give_up "the release data is written"

# ---- start, signed in, on the dashboard ----------------------------------------------
printf '%s\n' '<!DOCTYPE html><html><head><meta charset="UTF-8"><title>sign-in</title></head><body><script>' \
    "localStorage.setItem('session_token', 'window-update-token');" \
    "localStorage.setItem('user_id', '1');" \
    "localStorage.setItem('user_name', 'Mira Testwell');" \
    "location.replace('dashboard.html');" \
    '</script></body></html>' > "$tmp/signed-in.html"
export SEALDESK_TEST_PAGE=$tmp/signed-in.html
export SEALDESK_TEST_UPDATE_API=$origin/fernway/api
export SEALDESK_TEST_UPDATE_ENDPOINT="$origin/real/fernway/api/check_update.php?current_version={{current_version}}"
export SEALDESK_TEST_CA_FILE=$tmp/server/tls/ca.pem
SEALDESK_TEST_UPDATE_PUBKEY=$(sed -n 2p "$tmp/test.pub")
export SEALDESK_TEST_UPDATE_PUBKEY
cd "$tmp" || exit 1
"$HOME/.local/bin/sealdesk-offline" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!

offered() { grep -qF '[Updater] Update available: 0.2.5' "$tmp/app.err" "$tmp/app.out"; }
wait_for 60 offered || give_up "the dashboard offers 0.2.5"
pass "the dashboard offers 0.2.5 from the update server"
check "the check asked with the running version" \
    grep -qF '"query": "current_version=0.2.4"' "$tmp/server/requests.log"
wait_for 20 test -s "$tmp/engine.pid" || give_up "the engine of 0.2.4 runs"
engine_pid=$(cat "$tmp/engine.pid")
wid=$(xdotool search --onlyvisible --name "^$window_title\$" 2>/dev/null | head -n1)
[ -n "$wid" ] || give_up "the window is shown"
# The popup's card is 480 px wide and centred, its buttons right-aligned at the
# bottom: the lowest patch of the accent colour (or its hover shade) in a column just inside the
# card's right edge is the install button (the progress bar is above it).
# Waits for the popup to be drawn and to hold still.
eval "$(xdotool getwindowgeometry --shell "$wid")"
column=$((WIDTH / 2 + 240 - 40))
box=
button_box() {
    local grab extent previous=
    for grab in 1 2; do
        timeout 5 import -silent -window "$wid" "$tmp/offer.png" 2>/dev/null || return 1
        extent=$(convert "$tmp/offer.png" -crop "4x${HEIGHT}+${column}+0" +repage -fuzz 4% \
            -fill white -opaque '#4BF000' -opaque '#3DC400' -fill black +opaque white -trim -format '%h %Y' info: 2>/dev/null)
        read -r bh by <<< "$extent"
        by=${by#+}
        { [ -n "${by:-}" ] && [ "$bh" -gt 20 ] && [ "$bh" -lt "$HEIGHT" ]; } || return 1
        [ -z "$previous" ] || [ "$previous" = "$extent" ] || return 1
        previous=$extent
        sleep 0.3
    done
    box="column $column, rows $by to $((by + bh))"
}
wait_for 60 button_box || { shot offer-timeout; give_up "the popup with Install Now is drawn (box: $box)"; }
sleep 0.5 # the slide-in ends
button_box || give_up "the popup stays"
shot offer
click_install() {
    echo "# clicking the install button: $box"
    xdotool mousemove --sync $((X + column)) $((Y + by + bh - 10)) click 1
    xdotool mousemove $((X + 5)) $((Y + 5))  # no hover colour in the next pictures
}
# Waits until the window no longer shows the picture $1 and keeps it as NAME.
shot_change() { # PICTURE NAME
    local deadline=$((SECONDS + 5))
    while [ "$SECONDS" -lt "$deadline" ]; do
        timeout 5 import -silent -window "$wid" "$tmp/now.png" 2>/dev/null || break
        if [ "$(compare -metric AE -fuzz 2% "$1" "$tmp/now.png" null: 2>&1 | awk '{printf "%d", $1}')" -gt 500 ]; then
            break
        fi
        sleep 0.1
    done
    shot "$2"
}

# ---- a tampered archive is refused, and nothing changes ----------------------------
click_install
wait_for 30 grep -qF 'CONSOLE ERROR Update install failed:' "$tmp/app.err" || give_up "the tampered archive is refused"
pass "the tampered archive is refused in the popup"
shot_change "$tmp/offer.png" refused
check "the refusal names the signature" grep -qF 'signature verification failed' "$tmp/app.err"
check "current still names versions/0.2.4" test "$(readlink "$root/current")" = versions/0.2.4
check "nothing of 0.2.5 was unpacked" test "$(ls -A "$root/versions")" = 0.2.4
check "the engine still runs" test -d "/proc/$engine_pid"

# ---- Try Again with the signed archive: installed, but the restart fails -------------
cp "$tmp/good.tar.gz" "$tmp/server/www/files/$archive"
rm "$tmp/interp"
wait_for 10 button_box || give_up "Try Again is shown"
cp "$tmp/offer.png" "$tmp/refused.png"
: > "$tmp/engine.pid"
click_install
wait_for 60 grep -qF 'Failed to restart' "$tmp/app.err" || give_up "the failed restart is said"
pass "a restart that fails is said in the popup"
check "the text says the running version stays" \
    grep -qF 'version 0.2.5 was removed and version 0.2.4 stays in use' "$tmp/app.err"
check "current names versions/0.2.4 again" test "$(readlink "$root/current")" = versions/0.2.4
check "0.2.5 is gone again" test "$(ls -A "$root/versions")" = 0.2.4
check "the window's engine runs again" wait_for 20 test -s "$tmp/engine.pid"
check "the old engine was stopped" wait_for 10 gone "$engine_pid"
engine_pid=$(cat "$tmp/engine.pid")
check "the application still runs" test -d "/proc/$app_pid"

# ---- Try Again: installed, and the app restarts ---------------------------------------
ln -s /bin/sh "$tmp/interp"
: > "$tmp/server/www/slow"
wait_for 10 button_box || give_up "Try Again is shown after the failed restart"
click_install
sleep 1 # into the slow download
shot downloading

# ---- the new version starts; the old one and its engine are gone ------------------
wait_for 30 test -s "$tmp/relaunched" || give_up "the new version is started"
pass "the new version is started after the install"
check "current names versions/0.2.5" test "$(readlink "$root/current")" = versions/0.2.5
check "the new version was started through current" \
    grep -qF "$root/current/sealdesk-offline" "$tmp/relaunched"
check "the old application has ended" wait_for 10 gone "$app_pid"
check "the old engine was stopped" wait_for 10 gone "$engine_pid"
check "the running version's folder is untouched" cmp -s "$app" "$old/sealdesk-offline"
check "the new version holds what the archive held" cmp -s "$new/binaries/lib-data.bin" "$root/current/binaries/lib-data.bin"
check "the installer stays out of the version folder" test ! -e "$root/versions/0.2.5/install.sh"
check "the desktop entry is the new version's, starting the launcher" \
    grep -qx "Exec=$HOME/.local/bin/sealdesk-offline" "$XDG_DATA_HOME/applications/sealdesk-offline.desktop"
check "the desktop entry is valid" desktop-file-validate "$XDG_DATA_HOME/applications/sealdesk-offline.desktop"
check "the running version is kept one step back" test "$(ls -A "$root/versions" | sort | tr '\n' ' ')" = "0.2.4 0.2.5 "
check "minisign accepts the archive that was installed" \
    minisign -V -q -p "$tmp/test.pub" -m "$tmp/server/www/files/$archive"
check "nothing is left in staging" test -z "$(find "$root" -maxdepth 1 -name '.staging-*')"
check "the engine stop is logged" grep -q 'Stopping Java engine' "$tmp/app.err"

window_done "window update checks"
