#!/bin/bash
# Contrast of every page and state in the real window under Xvfb (run through
# xvfb-run by ctest, inside a private network namespace: the engine's port):
#   contrast_window.sh TESTHOST X11-CLOSE STANDIN-ENGINE
# A tour script walks the pages at 1024 x 700, once in the dark palette and
# once in the light one: sign-in, registration, dashboard, a confirm, the lock
# screen, quick-sign empty, with a PDF, text placement, boxes, a result, a
# result not recorded in History, a batch's files, progress and summary,
# history with a selection, settings. At each state the window's picture is
# taken and contrast.py measures every text and field edge that the page
# reported; a text below 4.5:1 (3:1 when large) or an edge below 3:1 fails. Pictures and measurements go to
# $SEALDESK_SHOT_DIR when it is set.
set -u

host=$1
closer=$2
engine=$3
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../checks.sh"
. "$here/../window_env.sh"
window_tmp contrast-window
show_log() { grep -av "CONSOLE LOG SHOT" "$tmp/app.err" 2>/dev/null | tail -n 40; }
needs xdotool import compare /usr/bin/python3
/usr/bin/python3 -c 'import PIL' 2>/dev/null || give_up "python3-pil is installed"
private_home
export TZ=UTC
mkdir -p "$HOME/Documents" "$HOME/Downloads" "$tmp/bin" "$tmp/pdfs"
printf 'XDG_DOCUMENTS_DIR="$HOME/Documents"\nXDG_DOWNLOAD_DIR="$HOME/Downloads"\n' > "$XDG_CONFIG_HOME/user-dirs.dirs"
standin_runtime "$engine"
export STANDIN_ENGINE_SCRIPT=$tmp/engine.json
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

# Finer than the other window checks: contrast is measured on the picture.
still_fuzz=1%
still_pixels=20
shot_prefix= # a picture is kept below, beside its measurements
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
    find_window 1024 700 || give_up "the window shows ($theme)"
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
        if still "$theme-$name"; then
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
    close_app "$theme"
done

window_done "contrast checks"
