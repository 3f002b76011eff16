#!/bin/bash
# The signer list on a box of the quick-sign page in the real window under
# Xvfb (run through xvfb-run by ctest, inside a private network namespace: the
# engine's port):
#   signer_list_window.sh TESTHOST STANDIN-ENGINE X11-CLOSE PAGES-DIR
# The application's own engine launch starts the stand-in engine, whose first
# certificate listing fails. Real input from xdotool: a click on the box's
# signer select once the engine answers opens a list of the signers that
# arrived (its popup measured on the screen), never the "Listing signers…"
# it started with. The box dragged by its grip to the smallest size the page
# allows, with the pointer on it: the select's centre and corners are the
# select's own (elementFromPoint, by a probe script of the test build), a
# click on its corner where the copy button once lay opens the list and
# copies nothing, with the strip of lock and copy buttons above the box and,
# at the page's top edge, below it. Screenshots go to $SEALDESK_SHOT_DIR.
set -u

host=$1
engine=$2
closer=$3
pages=$4

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp signer-list
needs xdotool xwininfo xprop import convert qpdf python3
private_home
echo 'gtk-enable-animations = false' >> "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
standin_runtime "$engine"
# The stand-in reads its script at each request: the first listing fails.
export STANDIN_ENGINE_SCRIPT=$tmp/engine-script.json
echo '{"answers": {"/certificates": {"status": 500, "body": "The token is not present"}}}' > "$STANDIN_ENGINE_SCRIPT"
mkdir -p "$tmp/bin" "$tmp/papers"
printf '#!/bin/sh\necho "%s/papers"\n' "$tmp" > "$tmp/bin/zenity"
chmod +x "$tmp/bin/zenity"
export PATH=$tmp/bin:$PATH
export SEALDESK_TEST_ZENITY_DIALOGS=1
# A real PDF that nobody here wrote, three of its pages: a box on each.
qpdf --empty --pages /usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf 1-3 -- "$tmp/papers/spec.pdf" ||
    give_up "the test PDF is made"
cd "$tmp/work" || exit 1

SEALDESK_TEST_PAGE=$pages/quick-sign-start.html SEALDESK_TEST_SCRIPT=$pages/signer-list-probe.js \
    "$host" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!
find_window || give_up "the window shows"

# The page's latest report once it has held still for half a second, when the
# Python test on `s` holds for it; nothing when that did not come in time.
settled_state() { # EXPR SECONDS
    python3 - "$1" "$2" "$tmp/app.err" <<'PY'
import json, sys, time
expr, limit, log = sys.argv[1], float(sys.argv[2]), sys.argv[3]
def latest():
    lines = [l for l in open(log, errors='replace') if 'CONSOLE LOG SL ' in l]
    return (len(lines), lines[-1].split('CONSOLE LOG SL ', 1)[1].strip()) if lines else (0, None)
end = time.time() + limit
count, line, since = 0, None, time.time()
while time.time() < end:
    n, now = latest()
    if n != count:
        count, line, since = n, now, time.time()
    elif line and time.time() - since >= 0.5 and eval(expr, {}, {'s': json.loads(line)}):
        print(line)
        sys.exit(0)
    time.sleep(0.1)
print(line or 'no report', file=sys.stderr)
sys.exit(1)
PY
}
at() { # JSON-RECT FX FY: the screen point at that fraction of the rectangle
    python3 -c 'import json, sys; x, y, w, h = json.loads(sys.argv[1]); fx, fy = map(float, sys.argv[2:4])
print(int(sys.argv[4]) + round(x + w * fx), int(sys.argv[5]) + round(y + h * fy))' "$1" "$2" "$3" "$wx" "$wy"
}
shot() { # NAME
    [ -n "${SEALDESK_SHOT_DIR:-}" ] || return 0
    mkdir -p "$SEALDESK_SHOT_DIR" && import -silent -window root "$SEALDESK_SHOT_DIR/signer-list-$1.png"
}
# A select's list: a viewable window of the application's class other than the
# main window and its tooltips, as "id height" lines.
popups() {
    local w
    for w in $(xwininfo -root -children | awk '$1 ~ /^0x/ && /"Corvane Sealdesk Offline"/ {print $1}'); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2> /dev/null | grep -q TOOLTIP && continue
        xwininfo -id "$w" 2> /dev/null | awk -v w="$w" '/Map State: IsViewable/ {v = 1} /Height:/ {h = $2}
            END {if (v && h > 10) print w, h}'
    done
}
# Waits up to SECONDS for a list as high as ROWS rows of the select at least.
list_open() { # ROWS SECONDS
    local end=$((SECONDS + $2)) h
    while [ "$SECONDS" -lt "$end" ]; do
        h=$(popups | awk '{print $2}' | sort -n | tail -n1)
        [ -n "$h" ] && [ "$h" -ge $(($1 * row)) ] && return 0
        sleep 0.1
    done
    echo "list heights: $(popups | awk '{print $2}' | tr '\n' ' ')(a row: $row px)"
    return 1
}
# No tooltip of the application on the screen (one takes the clicks where it
# lies), within 5 s.
no_tooltip() {
    local end=$((SECONDS + 5)) w shown
    while [ "$SECONDS" -lt "$end" ]; do
        shown=
        for w in $(xwininfo -root -children | awk '$1 ~ /^0x/ && /"Corvane Sealdesk Offline"/ {print $1}'); do
            xwininfo -id "$w" 2> /dev/null | grep -q IsViewable &&
                xprop -id "$w" _NET_WM_WINDOW_TYPE 2> /dev/null | grep -q TOOLTIP && shown=1 && break
        done
        [ -z "$shown" ] && return 0
        sleep 0.1
    done
    return 1
}
list_closed() {
    local end=$((SECONDS + 5))
    while [ "$SECONDS" -lt "$end" ]; do
        [ -z "$(popups)" ] && return 0
        sleep 0.1
    done
    return 1
}

# ---- the list that could not be read, then the engine answers ------------------------
state=$(settled_state 's["options"][:1] and s["options"][0].startswith("No signers:") and s["others"]' 90) ||
    give_up "the box's signer list says why it is empty"
pass "the box's signer list says why it is empty ($(field options 0 <<< "$state"))"
others=$(field others <<< "$state")
select=$(field select <<< "$state")
row=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])[3])' "$select")
echo '{}' > "$STANDIN_ENGINE_SCRIPT"
read -r x y < <(at "$select" 0.3 0.5)
xdotool mousemove "$x" "$y" click 1
state=$(settled_state '"Stand-in Signer One" in s["options"]' 30) || fail "the signers arrive once the engine answers"
# Where the list cannot open by itself once they are in, the user's next click opens it.
if list_open 3 3 > /dev/null; then echo "# the list opened by itself"; else
    echo "# the list opens at the next click"
    xdotool click 1
fi
if list_open 3 15; then
    pass "the open list shows the signers that arrived ($(field options <<< "$state"))"
else
    fail "the open list shows the signers that arrived"
fi
shot list-open
xdotool key Escape
list_closed || fail "Escape closes the list"

# ---- the smallest box: nothing covers the select ---------------------------------------
handle=$(field handle <<< "$state")
read -r x y < <(at "$handle" 0.5 0.5)
xdotool mousemove "$x" "$y" mousedown 1
for step in 1 2 3 4 5 6; do
    xdotool mousemove $((x - step * 60)) $((y - step * 40))
    sleep 0.05
done
xdotool mouseup 1
state=$(settled_state 's["box"][2:] == [60, 30]' 15) || give_up "the grip makes the box as small as the page allows"
pass "the grip makes the box as small as the page allows (60 x 30)"
smallest_box() { # PLACE STRIP-SIDE
    local state box select
    state=$(settled_state 's["box"][2:] == [60, 30]' 15)
    select=$(field select <<< "$state")
    read -r x y < <(at "$select" 0.5 0.5)
    xdotool mousemove "$x" "$y"
    state=$(settled_state 's["strip"]' 15) || { fail "$1: the pointer on the box shows its lock and copy strip"; return; }
    box=$(field box <<< "$state")
    check "$1: the strip of lock and copy buttons lies $2 the box ($box)" python3 -c '
import json, sys; b, s, side = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
sys.exit(not (s[1] + s[3] <= b[1] + 2 if side == "above" else s[1] >= b[1] + b[3] - 2))' "$box" "$(field strip <<< "$state")" "$2"
    check "$1: the select's centre and corners are the select's ($(field hits <<< "$state"))" \
        test "$(field hits <<< "$state")" = '["select", "select", "select", "select", "select"]'
    [ -n "${SEALDESK_SHOT_DIR:-}" ] && mkdir -p "$SEALDESK_SHOT_DIR" && read -r x y < <(at "$box" 0 0) &&
        import -silent -window root -crop 200x130+$((x - 70))+$((y - 50)) +repage "$SEALDESK_SHOT_DIR/signer-list-smallest-$2.png"
    # Where the copy button lay over the select: its top right corner.
    read -r x y < <(at "$(field select <<< "$state")" 1 0)
    xdotool mousemove $((x - 3)) $((y + 3)) click 1
    if list_open 3 15; then pass "$1: a click on the select's corner opens its list"; else
        fail "$1: a click on the select's corner opens its list"; fi
    shot "smallest-list-$2"
    xdotool key Escape
    list_closed || fail "$1: Escape closes the list"
    check "$1: and copies nothing to the other boxes" test -z "$(settled_state "s['others'] != $others or s['toast']" 2 2> /dev/null)"
}
smallest_box "low on the page" above
# Dragged up by its strip below the select, in turns (the page scrolls it back
# into view between them), to the page's top edge; the pointer leaves the box
# first each time, so that the select's tooltip goes.
for turn in 1 2 3 4 5 6; do
    state=$(settled_state 's["box"]' 15)
    [ "$(field top_on_page <<< "$state")" = 0 ] && break
    xdotool mousemove $((wx + 600)) $((wy + 600))
    no_tooltip || fail "the select's tooltip goes when the pointer leaves"
    read -r x y < <(at "$(field box <<< "$state")" 0.2 1)
    xdotool mousemove "$x" $((y - 3)) mousedown 1
    for step in 1 2 3 4 5 6; do
        xdotool mousemove "$x" $((y - 3 - step * 80))
        sleep 0.05
    done
    xdotool mouseup 1
done
check "the box is dragged to the page's top edge" test "$(field top_on_page <<< "$state")" = 0
smallest_box "at the page's top edge" below

close_app
window_done "signer list window checks"
