#!/bin/bash
# The quick-sign page in the real window under Xvfb (run through xvfb-run by ctest):
#   quick_sign_window.sh TESTHOST X11-CLOSE DRAG-FILES PAGES-DIR
# Real input drives the page: wheel and clicks from xdotool, the folder button
# answered by a stand-in folder dialog, files dragged in from outside by the
# drag helper, the web view's own file chooser typed into. A probe script of
# the test build reports what the page shows on the console. Checks: the pdf.js
# worker runs as a real Worker, the folder button adds the folder's top-level
# PDFs, a desktop drop adds a PDF and refuses an image, the image chooser sets
# the signature image, and screenshots of the page with boxes in both themes
# (kept in $SEALDESK_SHOT_DIR when set).
set -u

host=$1
closer=$2
dragger=$3
pages=$4

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp quick-sign-window
show_log() { log | grep -v "QSRECT [a-z-]* hidden"; }
needs xdotool xwininfo import convert pdfinfo
# Waits up to $2 seconds for the page's last report to match the pattern $1.
log() { cat "$tmp/app.out" "$tmp/app.err" 2>/dev/null; }
last_report() { log | grep -o 'QS files=.*' | tail -n1; }
wait_report() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        last_report | grep -qE -- "$1" && return 0
        sleep 0.1
    done
    echo "last report: $(last_report)"
    return 1
}
rect() { log | grep -o "QSRECT $1 .*" | tail -n1 | awk '{print $3}'; }
# Clicks the centre of a page element, named as the probe names it, once it
# has stopped moving (the web view scrolls smoothly).
click_on() {
    local at prev= i
    for ((i = 0; i < 50; i++)); do
        at=$(rect "$1")
        [ -n "$at" ] && [ "$at" = "$prev" ] && break
        prev=$at
        sleep 0.4
    done
    [ -n "$at" ] && [ "$at" != hidden ] || return 1
    xdotool mousemove $((ox + ${at%,*})) $((oy + ${at#*,})) click 1
}
# Turns the wheel over a column (x: 190 the side bar, 830 the pages) until the
# element's centre is inside the window.
scroll_to() {
    local name=$1 x=${2:-190} low=${3:-770} i at y
    for ((i = 0; i < 40; i++)); do
        at=$(rect "$name")
        if [ -n "$at" ] && [ "$at" != hidden ]; then
            y=${at#*,}
            if [ "$y" -gt 100 ] && [ "$y" -lt "$low" ]; then return 0; fi
            if [ "$y" -ge "$low" ]; then button=5; else button=4; fi
            xdotool mousemove $((ox + x)) $((oy + 400)) click $button
        fi
        sleep 0.2
    done
    return 1
}

private_home
echo 'gtk-enable-animations = false' >> "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
mkdir -p "$tmp/bin" "$tmp/in/papers/sub"
idle_engine
# The folder dialog answers with the folder of test papers.
cat > "$tmp/bin/zenity" <<EOF
#!/bin/sh
echo "$tmp/in/papers"
EOF
chmod +x "$tmp/bin/zenity"
export PATH=$tmp/bin:$PATH
export SEALDESK_TEST_ZENITY_DIALOGS=1 # the window's own chooser has a test of its own

# Debian's own documentation: real PDFs that nobody here wrote.
spec=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf
manual=/usr/share/doc/libtasn1-doc/libtasn1.pdf
cp "$spec" "$tmp/in/papers/a.pdf"
cp "$manual" "$tmp/in/papers/B.PDF"
cp "$spec" "$tmp/in/papers/sub/c.pdf"
cp "$manual" "$tmp/in/Dropped.pdf"
convert -size 120x40 xc:none -fill navy -draw 'line 5,30 115,10' "$tmp/in/stamp.png"
spec_pages=$(pdfinfo "$spec" | awk '/^Pages:/ {print $2}')
manual_pages=$(pdfinfo "$manual" | awk '/^Pages:/ {print $2}')

SEALDESK_TEST_PAGE=$pages/quick-sign-start.html SEALDESK_TEST_SCRIPT=$pages/quick-sign-probe.js \
    "$host" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!

wait_report 'files=\[\] .*url=/quick-sign.html' 60 || give_up "the quick-sign page opened"
wid=$(xwininfo -root -tree | grep -F "\"$window_title\"" | awk '{print $1}' | head -n1)
[ -n "$wid" ] || give_up "the window exists"
info=$(xwininfo -id "$wid")
ox=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
oy=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
geometry=$(awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}' <<<"$info")+$ox+$oy
shot() { # NAME
    [ -n "${SEALDESK_SHOT_DIR:-}" ] || return 0
    mkdir -p "$SEALDESK_SHOT_DIR" && import -silent -window root -crop "$geometry" +repage "$SEALDESK_SHOT_DIR/$1.png"
}

# ---- the folder button -----------------------------------------------------------
scroll_to folder-btn || give_up "the folder button can be scrolled into view"
click_on folder-btn
if wait_report "files=\[\"B.PDF\",\"a.pdf\"\] pages=$manual_pages drawn=[1-9]" 60; then
    pass "the folder button adds the folder's top-level PDFs and the first one is drawn"
else
    fail "the folder button adds the folder's top-level PDFs and the first one is drawn"
fi

# ---- the pdf.js worker is a real Worker --------------------------------------------
web=$(ps -eo pid=,ppid=,comm= | awk -v p="$app_pid" '$2 == p && $3 ~ /WebKitWebProces/ {print $1}' | head -n1)
if [ -n "$web" ] && grep -qx "WebCore: Worker" /proc/"$web"/task/*/comm 2>/dev/null; then
    pass "the web process runs a worker thread"
else
    fail "the web process runs a worker thread (web process: ${web:-none})"
fi
if log | grep -qi "fake worker"; then fail "pdf.js did not fall back to its main-thread worker"; else
    pass "pdf.js did not fall back to its main-thread worker"; fi

# ---- desktop drops ------------------------------------------------------------------
px=$(rect preview)
"$dragger" $((ox + ${px%,*})) $((oy + ${px#*,})) "$tmp/in/stamp.png"
if wait_report 'dialog="Please drop PDF files only."' 30; then pass "a dropped image is refused"; else
    fail "a dropped image is refused"; fi
xdotool key Return
wait_report 'dialog=""' 15
"$dragger" $((ox + ${px%,*})) $((oy + ${px#*,})) "$tmp/in/Dropped.pdf"
if wait_report "files=\[\"B.PDF\",\"a.pdf\",\"Dropped.pdf\"\] pages=$manual_pages .*dialog=\"\" .*url=/quick-sign.html" 40; then
    pass "a desktop drop adds the PDF and the page stays"
else
    fail "a desktop drop adds the PDF and the page stays"
fi

# ---- the image file chooser -----------------------------------------------------------
scroll_to image-dropzone || give_up "the image drop zone can be scrolled into view"
click_on image-dropzone
chooser=
for ((i = 0; i < 300; i++)); do
    chooser=$(xdotool search --onlyvisible --name 'File|Upload|Open' 2>/dev/null | grep -vx "$wid" | head -n1)
    [ -n "$chooser" ] && break
    sleep 0.2
done
if [ -n "$chooser" ]; then
    sleep 0.5
    xdotool windowfocus --sync "$chooser" 2>/dev/null
    # Ctrl+L opens the chooser's location entry; the path is typed into it.
    xdotool key ctrl+l
    sleep 0.5
    xdotool type --delay 30 "$tmp/in/stamp.png"
    sleep 0.5
    xdotool key Return
    if wait_report 'image=ready' 30; then pass "the image chooser sets the signature image"; else
        fail "the image chooser sets the signature image"; fi
else
    fail "the web view's file chooser opened"
fi

# ---- screenshots with boxes in both themes -----------------------------------------------
# Brightness (0-255) of a strip of the header between the logo and the buttons.
header_light() {
    import -silent -window root -crop 400x10+$((ox + 300))+$((oy + 4)) +repage "$tmp/edge.png" &&
        convert "$tmp/edge.png" -colorspace Gray -format '%[fx:int(255*mean)]' info:
}
wait_edge() { # dark|light
    local i v
    for ((i = 0; i < 150; i++)); do
        v=$(header_light)
        if [ "$1" = dark ] && [ "$v" -lt 60 ]; then return 0; fi
        if [ "$1" = light ] && [ "$v" -gt 200 ]; then return 0; fi
        sleep 0.2
    done
    return 1
}
wait_report 'boxes=1 ' 10
scroll_to box 830 600 || fail "the signature box can be scrolled into view"
sleep 0.5
wait_edge dark && shot quick-sign-boxes-dark
click_on theme-toggle
if wait_report 'theme=light' 30 && wait_edge light; then
    xdotool mousemove $((ox + 700)) $((oy + 790))
    sleep 0.5
    shot quick-sign-boxes-light
    pass "the theme toggle switches the page to light"
else
    fail "the theme toggle switches the page to light"
fi

window=$wid
close_app

window_done "quick-sign window checks"
