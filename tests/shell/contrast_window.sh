#!/bin/bash
# Contrast of every page and state in the real window under Xvfb (run through
# xvfb-run by ctest, inside a private network namespace: the engine's port):
#   contrast_window.sh TESTHOST X11-CLOSE STANDIN-ENGINE
# A tour script walks the pages at 1024 x 700, once in the dark palette and
# once in the light one: sign-in, registration, dashboard, a confirm, the lock
# screen, quick-sign empty, with a PDF, text placement, boxes, a result, a
# batch's files, progress and summary, history with a selection, settings. At
# each state the window's picture is taken and contrast.py measures every text
# and field edge that the page reported; a text below 4.5:1 (3:1 when large)
# or an edge below 3:1 fails. Pictures and measurements go to
# $SEALDESK_SHOT_DIR when it is set.
set -u

host=$1
closer=$2
engine=$3
here=$(cd "$(dirname "$0")" && pwd)
title='Corvane Sealdesk — Offline'

tmp=$(mktemp -d /tmp/contrast-window-XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
    [ -s "$tmp/engine.log" ] && pid=$(head -1 "$tmp/engine.log" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p') && [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 1" TERM INT

. "$here/../checks.sh"
give_up() {
    fail "$1"
    echo "---- application output"
    grep -av "CONSOLE LOG SHOT" "$tmp/app.err" 2>/dev/null | tail -n 40
    exit 1
}
for tool in xdotool import compare /usr/bin/python3; do
    command -v "$tool" > /dev/null || give_up "$tool is installed"
done
/usr/bin/python3 -c 'import PIL' 2>/dev/null || give_up "python3-pil is installed"

export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
export TZ=UTC
unset SEALDESK_LOG SEALDESK_LOG_STYLE
mkdir -p "$XDG_CONFIG_HOME/gtk-3.0" "$HOME/Documents" "$HOME/Downloads" "$tmp/bin" "$tmp/work/app/binaries/jre/bin" "$tmp/pdfs"
printf '[Settings]\ngtk-cursor-blink = false\n' > "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
printf 'XDG_DOCUMENTS_DIR="$HOME/Documents"\nXDG_DOWNLOAD_DIR="$HOME/Downloads"\n' > "$XDG_CONFIG_HOME/user-dirs.dirs"
# The application's launch of "java" starts the stand-in engine.
printf '#!/bin/sh\nexec "%s" "$@"\n' "$engine" > "$tmp/work/app/binaries/jre/bin/java"
chmod +x "$tmp/work/app/binaries/jre/bin/java"
: > "$tmp/work/app/binaries/quillcore.jar"
export STANDIN_ENGINE_LOG=$tmp/engine.log STANDIN_ENGINE_SCRIPT=$tmp/engine.json
# Each file of a batch takes a while, so its progress holds still for a picture.
echo '{"answers": {"/session/sign": {"delay_ms": 8000}}}' > "$tmp/engine.json"
# No dialog answers: nothing here saves.
printf '#!/bin/sh\nexit 1\n' > "$tmp/bin/zenity"
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/xdg-open"
chmod +x "$tmp/bin/zenity" "$tmp/bin/xdg-open"
export PATH=$tmp/bin:$PATH
real_pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf
cp "$real_pdf" "$tmp/pdfs/spec.pdf"
qpdf --empty --pages "$real_pdf" 1-2 -- "$tmp/pdfs/first.pdf"
qpdf --empty --pages "$real_pdf" 3 -- "$tmp/pdfs/second.pdf"
cd "$tmp/work" || exit 1

geometry=
grab() { import -silent -window root -crop "$geometry" +repage "$1"; }
# Keeps the window's picture as FILE once it holds still.
still() { # FILE
    local prev="$tmp/still-a.png" cur="$tmp/still-b.png" i
    rm -f "$prev"
    for ((i = 0; i < 100; i++)); do
        grab "$cur"
        if [ -f "$prev" ] && [ "$(compare -metric AE -fuzz 1% "$prev" "$cur" null: 2>&1 | awk '{printf "%d", $1}')" -lt 20 ]; then
            cp "$cur" "$1"
            return 0
        fi
        mv "$cur" "$prev"
        sleep 0.15
    done
    return 1
}
shot_line() { grep -a "CONSOLE LOG SHOT {\"n\":$1," "$tmp/app.err" | head -n 1 | sed 's/.*CONSOLE LOG SHOT //'; }
wait_shot() { # N SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        [ -n "$(shot_line "$1")" ] && return 0
        grep -aq "CONSOLE LOG TOUR \(DONE\|FAILED\)" "$tmp/app.err" && return 1
        sleep 0.1
    done
    return 1
}

wait_for_text_either() { # N SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        grep -aq "CONSOLE LOG \(KEPT\|MOVED\) $1\$" "$tmp/app.err" && return 0
        sleep 0.1
    done
    return 1
}

for theme in dark light; do
    cat > "$tmp/start.html" <<EOF
<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"></head><body><script>
localStorage.clear();
localStorage.setItem('corvane_theme', '$theme');
localStorage.setItem('tour_pdfs', JSON.stringify(['$tmp/pdfs/spec.pdf', '$tmp/pdfs/first.pdf', '$tmp/pdfs/second.pdf']));
location.replace('login.html');
</script></body></html>
EOF
    : > "$tmp/app.err"
    SEALDESK_TEST_PAGE=$tmp/start.html SEALDESK_TEST_SCRIPT=$here/pages/contrast_tour.js "$host" > "$tmp/app.out" 2> "$tmp/app.err" &
    app_pid=$!
    wid=
    for ((i = 0; i < 200; i++)); do
        wid=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1)
        [ -n "$wid" ] && break
        sleep 0.1
    done
    [ -n "$wid" ] || give_up "the window shows ($theme)"
    xdotool windowsize "$wid" 1024 700
    for ((i = 0; i < 50; i++)); do
        eval "$(xdotool getwindowgeometry --shell "$wid")"
        [ "${WIDTH}x${HEIGHT}" = 1024x700 ] && break
        sleep 0.1
    done
    geometry=${WIDTH}x${HEIGHT}+${X}+${Y}
    check "the window takes 1024 x 700 ($theme)" test "${WIDTH}x${HEIGHT}" = 1024x700
    # Keys go to the window under the pointer; keep it off the controls.
    xdotool mousemove $((X + WIDTH - 3)) $((Y + HEIGHT - 3))

    n=1
    while wait_shot "$n" 200; do
        line=$(shot_line "$n")
        name=$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["name"])' <<< "$line")
        /usr/bin/python3 -c 'import json,sys; json.dump(json.load(sys.stdin)["items"], sys.stdout)' <<< "$line" > "$tmp/items.json"
        png=$tmp/$theme-$name.png
        status=
        if still "$png"; then
            /usr/bin/python3 "$here/contrast.py" "$png" "$tmp/items.json" > "$tmp/$theme-$name.txt"
            status=$?
        fi
        xdotool key F9
        # The page says whether it still looked as reported; if not, it reports the state again.
        wait_for_text_either "$n" 30
        if grep -aq "CONSOLE LOG MOVED $n\$" "$tmp/app.err"; then
            echo "# $theme $name changed while it was pictured; taken again"
        elif [ -z "$status" ]; then
            fail "$theme $name: the window holds still"
        else
            grep '^LOW' "$tmp/$theme-$name.txt"
            check "$theme $name: every text and edge stands out enough" test "$status" = 0
            if [ -n "${SEALDESK_SHOT_DIR:-}" ]; then
                mkdir -p "$SEALDESK_SHOT_DIR"
                cp "$png" "$tmp/$theme-$name.txt" "$SEALDESK_SHOT_DIR/"
            fi
        fi
        n=$((n + 1))
    done
    grep -aq "CONSOLE LOG TOUR DONE" "$tmp/app.err" || give_up "the tour went through every state ($theme): $(grep -a 'TOUR FAILED' "$tmp/app.err")"
    pass "the tour went through every state ($theme)"
    "$closer" "$wid"
    for ((i = 0; i < 100; i++)); do
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    app_pid=
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all contrast checks passed"
