#!/bin/bash
# The file dialogs of the real window under Xvfb, with no window manager or
# under WM (run through xvfb-run by ctest, inside a private network namespace:
# the engine's port):
#   file_chooser_window.sh TESTHOST SEALDESK-CMD STANDIN-ENGINE X11-CLOSE WATCH-SCRIPT [WM]
# The settings page's folder chooser, quick-sign's folder of PDFs and the save
# dialog of a signed document, and the pages' own file inputs (the settings'
# signature image, quick-sign's PDFs), each opened by a click on the page:
# each is transient for the window (xprop) and modal; a click on the window
# leaves it viewable above the window and the page as it was (the result modal
# open). The folder chooser opens in the folder set, Escape answers a cancel,
# and what is chosen reaches the page; the save dialog offers the signed file's
# name in the documents folder; a path typed into a file input's chooser
# reaches the page. The location field of the folder chooser and of both file
# inputs' choosers, used with keys (Ctrl+L, part of a path, Escape for its
# completion, Escape), leaves no GTK critical or warning in the log.
# Screenshots go to $SEALDESK_SHOT_DIR when set.
set -u

app=$1
cmd=$2
engine=$3
closer=$4
watch=$5
wm=${6:-}
real_pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../window_env.sh"
window_tmp file-chooser
needs xdotool xprop xwininfo import convert qpdf python3 $wm
wm_pid=
cleanup_more() { [ -n "$wm_pid" ] && kill "$wm_pid" 2> /dev/null; }
if [ -n "$wm" ]; then
    "$wm" > "$tmp/wm.log" 2>&1 &
    wm_pid=$!
    for ((i = 0; i < 100; i++)); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q 'window id' && break
        sleep 0.1
    done
    xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q 'window id' || give_up "$wm manages the screen"
fi
private_home
export GSETTINGS_BACKEND=memory # the chooser keeps its own settings; no desktop bus here
docs=$HOME/Papers
set_folder="$HOME/Signed here"
mkdir -p "$docs" "$set_folder" "$HOME/Signatures" "$HOME/Downloads"
printf 'XDG_DOCUMENTS_DIR="$HOME/Papers"\nXDG_DOWNLOAD_DIR="$HOME/Downloads"\n' > "$XDG_CONFIG_HOME/user-dirs.dirs"
cp "$real_pdf" "$docs/spec.pdf"
# Chosen through the file inputs: an image for the settings' signature, and a
# second real PDF outside the documents folder.
convert -size 120x40 xc:white -fill navy -draw 'line 5,30 115,10' "$HOME/Signatures/stamp.png"
mkdir -p "$HOME/Manuals" && cp /usr/share/doc/libtasn1-doc/libtasn1.pdf "$HOME/Manuals/" ||
    give_up "a second real PDF is at hand"
standin_runtime "$engine"
mkdir -p "$tmp/work" && cd "$tmp/work" || exit 1

# ---- a user whose settings ask where to save, with a folder set ---------------------------
reply=$(printf '%s\n' '{"id":1,"cmd":"register_user","args":{"payload":{"full_name":"Ada Chooser","email":"ada@example.org","password":"long enough 1"}}}' |
    "$cmd" 2> /dev/null)
user_id=$(sed -n 's/.*"user_id":\([0-9]*\).*/\1/p' <<< "$reply")
token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<< "$reply")
[ -n "$user_id" ] && [ -n "$token" ] || give_up "the user is registered"
png='data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
settings=$(python3 -c 'import json,sys; print(json.dumps({"id": 2, "cmd": "save_user_settings", "args": {"payload": {
    "user_id": int(sys.argv[1]), "settings": {"download_location_mode": "ask", "default_download_folder": sys.argv[2],
    "default_signature_image": sys.argv[3], "show_verified_badge": True}}}}))' "$user_id" "$set_folder" "$png")
printf '%s\n' "$settings" | "$cmd" 2> /dev/null | grep -q '"success":true' || give_up "the settings are saved"

cat > "$tmp/start.html" <<EOF
<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"></head><body><script>
localStorage.clear();
localStorage.setItem('session_token', '$token');
localStorage.setItem('user_id', '$user_id');
localStorage.setItem('user_name', 'Ada Chooser');
localStorage.setItem('user_email', 'ada@example.org');
location.replace('settings.html');
</script></body></html>
EOF
SEALDESK_TEST_PAGE=$tmp/start.html SEALDESK_TEST_SCRIPT=$watch "$app" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!
find_window 1024 700 || give_up "the window shows"
# Where the page starts on the screen: a window manager's frame puts it
# below the title bar, which xdotool's geometry leaves out.
eval "$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print "wx=" $NF} /Absolute upper-left Y/ {print "wy=" $NF}')"
main_hex=$(printf '0x%x' "$window")

# The first state the page reported, after those already taken, for which the
# Python test on `s` holds; it is taken. Nothing when none came in time.
state_where() { # EXPR SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        python3 - "$1" "$tmp/app.err" "$tmp/taken" <<'PY' && return 0
import json, sys
expr, log, taken = sys.argv[1:]
try:
    start = int(open(taken).read())
except OSError:
    start = 0
lines = [l.split('CONSOLE LOG FC STATE ', 1)[1] for l in open(log, errors='replace') if 'CONSOLE LOG FC STATE ' in l]
for n, line in enumerate(lines[start:], start + 1):
    s = json.loads(line)
    try:
        ok = eval(expr)
    except KeyError:  # a state of another page
        ok = False
    if ok:
        open(taken, 'w').write(str(n))
        print(line, end='')
        sys.exit(0)
sys.exit(1)
PY
        sleep 0.1
    done
    return 1
}
dialog=
find_dialog() { # TITLE
    local i
    dialog=
    for ((i = 0; i < 200; i++)); do
        dialog=$(xdotool search --onlyvisible --name "^$1\$" 2> /dev/null | head -n1)
        [ -n "$dialog" ] && return 0
        sleep 0.1
    done
    return 1
}
dialog_gone() {
    local i
    for ((i = 0; i < 100; i++)); do
        xwininfo -id "$dialog" 2> /dev/null | grep -q 'Map State: IsViewable' || return 0
        sleep 0.1
    done
    return 1
}
# Stacking order: without a window manager xwininfo lists the root's children
# from the top down; a window manager lists its windows from the bottom up.
above_window() { # DIALOG
    if [ -n "$wm" ]; then
        xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*#//; s/,/ /g' | awk -v d="$(printf '0x%x' "$1")" \
            -v w="$main_hex" '{for (i = 1; i <= NF; i++) {if ($i == d) dl = i; if ($i == w) wl = i}}
            END {exit !(dl && wl && dl > wl)}'
        return
    fi
    xwininfo -root -children | awk -v d="$(printf '0x%x' "$1")" -v w="$main_hex" '
        $1 == d {dl = NR} $1 == w {wl = NR} END {exit !(dl && wl && dl < wl)}'
}
# The dialog TITLE is open over the window: transient for it, modal, and
# still above it, viewable, after a click on the window.
check_dialog() { # TITLE LABEL
    find_dialog "$1" || give_up "the $2 shows"
    check "the $2 is transient for the window" test \
        "$(xprop -id "$dialog" WM_TRANSIENT_FOR | awk '{print $NF}')" = "$main_hex"
    check "the $2 is modal" sh -c "xprop -id $dialog _NET_WM_STATE | grep -q _NET_WM_STATE_MODAL"
    # It opens centred over the window and larger than it: moved aside, as a
    # user would drag it, it leaves the window's left side to click on.
    xdotool windowmove --sync "$dialog" $((wx + 400)) $((wy + 100))
    click "[10, 360]"
    check "after a click on the window, the $2 is still viewable" sh -c \
        "xwininfo -id $dialog | grep -q 'Map State: IsViewable'"
    check "after a click on the window, the $2 is above it" above_window "$dialog"
}
# Keys for the dialog, as a user who has it in front of them types them.
dialog_keys() { # KEY...
    eval "$(xdotool getwindowgeometry --shell "$dialog" | sed 's/^/D_/')"
    xdotool mousemove $((D_X + 20)) $((D_Y + 10))
    xdotool windowfocus "$dialog"
    xdotool key "$@"
}
pdf_ok() { qpdf --check "$1" > /dev/null 2>&1; }
# The location field as a user types into it: part of a path, whose
# completion pops up over the chooser; Escape closes the completion, and the
# next Escape the chooser. Nothing from GTK in the log meanwhile.
popups() { xwininfo -root -children | grep -c 'has no name'; }
gtk_quiet_since() { # LINE
    ! tail -n "+$(($1 + 1))" "$tmp/app.err" | grep -a -E -- 'Gtk-CRITICAL|Gtk-WARNING|-CRITICAL \*\*'
}
location_then_escape() { # PART LABEL SHOT
    local popups_before i lines
    lines=$(wc -l < "$tmp/app.err")
    popups_before=$(popups)
    dialog_keys ctrl+l
    xdotool type --delay 30 "$1"
    for ((i = 0; i < 100; i++)); do
        [ "$(popups)" -gt "$popups_before" ] && break
        sleep 0.1
    done
    shot "$3"
    xdotool key Escape
    dialog_keys Escape
    dialog_gone || fail "Escape closes the $2"
    # What GTK logs comes with the keys: the dialog has taken them all once it is gone.
    check "the $2's location field leaves nothing from GTK in the log" gtk_quiet_since "$lines"
}
# A full path typed into the location field and Enter, as a user chooses a
# file. Until GTK has looked the typed file up, Open is greyed and Enter does
# nothing; a user presses it again.
location_path() { # PATH SHOT
    local i
    dialog_keys ctrl+l
    xdotool type --delay 30 "$1"
    shot "$2"
    for ((i = 0; i < 3; i++)); do
        dialog_keys Return
        dialog_gone && return 0
    done
    return 1
}
shot() { # NAME
    [ -n "${SEALDESK_SHOT_DIR:-}" ] || return 0
    mkdir -p "$SEALDESK_SHOT_DIR" && import -silent -window root "$SEALDESK_SHOT_DIR/chooser-$1.png"
}

# ---- the settings page's signature image: the page's own file input -----------------------
# The saved image loads after the page shows: its size is read once the page holds still.
state=$(state_where 's["page"] == "settings" and s["button"] == "Choose folder" and s["sig_complete"] and s["steady"]' 60) ||
    give_up "the settings page shows and holds still"
pick=$(field pick <<< "$state")
sig_change=$(field sig_change <<< "$state")
check "the settings page shows the saved signature image" test "$(field sig_size <<< "$state")" = 1x1
click "$sig_change"
check_dialog "Select File" "signature image chooser"
shot signature-image
location_then_escape "$HOME/Sig" "signature image chooser" signature-completion
check "a cancelled image chooser keeps the image" test -z "$(state_where 's["sig_size"] != "1x1"' 2)"
click "$sig_change"
find_dialog "Select File" || give_up "the signature image chooser shows again"
location_path "$HOME/Signatures/stamp.png" signature-path || fail "Enter on a typed path closes the signature image chooser"
check "a path typed into the image chooser reaches the page" test -n "$(state_where 's["sig_size"] == "120x40"' 15)"

# ---- the settings page's folder chooser: Escape, then the folder it opens in -----------
click "$pick"
check_dialog "Select default folder for signed PDFs" "settings' folder chooser"
shot settings-folder
state=$(state_where 's["button"] != "Choose folder"' 5)
check "the page waits for the chooser" test "$(field button <<< "$state")" != "Choose folder"
location_then_escape "$HOME/Sig" "settings' folder chooser" location-completion
state=$(state_where 's["button"] == "Choose folder"' 15)
check "a cancelled chooser changes nothing" test "$(field mode <<< "$state")" = ask

click "$pick"
find_dialog "Select default folder for signed PDFs" || give_up "the settings' folder chooser shows again"
dialog_keys alt+s
state=$(state_where 's["mode"] == "default"' 15)
check "the folder chooser opens in the folder set, which it answers" test "$(field folder <<< "$state")" = "$set_folder"

# ---- quick-sign: the page's PDF input cancelled, the folder of PDFs, the save dialog ----------
state=$(state_where 's["page"] == "quick" and s["steady"]' 60) || give_up "the quick-sign page shows and holds still"
folder_btn=$(field folder_btn <<< "$state")
click "$(field dropzone <<< "$state")"
check_dialog "Select Files" "PDF chooser"
shot pdf-open
location_then_escape "$HOME/Man" "PDF chooser" pdf-completion
check "a cancelled PDF chooser adds no PDF" test -z "$(state_where 's["pdfs"]' 2)"
click "$folder_btn"
check_dialog "Select a folder of PDFs" "folder of PDFs chooser"
shot pdf-folder
dialog_keys alt+s
check "the chooser opens in the documents folder, whose PDF is loaded" test -n "$(state_where 's["loaded"]' 30)"

state=$(state_where 's["modal"]' 120) || give_up "the document is signed"
click "$(field download <<< "$state")"
check_dialog "Save signed PDF" "save dialog"
check "the result modal stays open under the save dialog" test -z "$(state_where 'not s["modal"]' 3)"
shot save-dialog
dialog_keys Return
saved="$docs/Chooser Spec_signed.pdf"
state=$(state_where 's["toast"] != ""' 30)
check "the save dialog offers the signed name in the documents folder" test "$(field toast <<< "$state")" = "Saved to $saved"
check "the saved file passes qpdf --check" pdf_ok "$saved"

# ---- quick-sign: a PDF added through the page's own file input -------------------------------
click "$(field close <<< "$state")"
state=$(state_where 'not s["modal"] and s["steady"]' 15) || give_up "the result modal closes"
click "$(field dropzone <<< "$state")"
find_dialog "Select Files" || give_up "the PDF chooser shows again"
location_path "$HOME/Manuals/libtasn1.pdf" pdf-path || fail "Enter on a typed path closes the PDF chooser"
check "a path typed into the PDF chooser adds the PDF to the page" \
    test -n "$(state_where 's["pdfs"] == ["spec.pdf", "libtasn1.pdf"]' 30)"

close_app
check "the log has no GTK or GLib critical and no GTK warning" gtk_quiet_since 0
window_done "file dialog window checks${wm:+ under $wm}"
