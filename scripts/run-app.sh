#!/bin/bash
# Starts the application of the build folder (which runs the development
# tree's engine under app/binaries/) on the user's display or,
# when there is none, on a virtual one: the window is then not visible, but
# the log is. Closing the window, or Ctrl+C, ends it.
#   SEALDESK_EXE   the executable (default build/sealdesk-offline)
set -u

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
exe=${SEALDESK_EXE:-build/sealdesk-offline}
if [ ! -x "$exe" ]; then
    echo "run-app: $exe not found; build it first" >&2
    exit 1
fi

# The engine runs in a process group of its own, so an interrupt that ends
# the application does not reach it. Keep a copy of the log to find an
# engine that the application did not stop, and end it on the way out.
log=$(mktemp /tmp/sealdesk-run-XXXXXX.log)
cleanup() {
    local pid
    for pid in $(sed -n 's/.*Java engine started, PID: \([0-9][0-9]*\).*/\1/p' "$log"); do
        grep -qF "Java process killed (PID was $pid)" "$log" && continue
        kill -0 "$pid" 2>/dev/null && kill -KILL -- "-$pid" 2>/dev/null
    done
    rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The log passes through tee; keep its colours when it ends on a terminal.
if [ -t 2 ] && [ -z "${SEALDESK_LOG_STYLE:-}" ]; then
    export SEALDESK_LOG_STYLE=always
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run-app: no display (DISPLAY and WAYLAND_DISPLAY are unset): running on a virtual display" \
         "with xvfb-run; the window is not visible; stop it with Ctrl+C" >&2
    xvfb-run -a -s "-screen 0 1600x1000x24" "$exe" 2> >(tee -a "$log" >&2)
else
    "$exe" 2> >(tee -a "$log" >&2)
fi
