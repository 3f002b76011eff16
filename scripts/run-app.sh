#!/usr/bin/env bash
# Starts the application from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -x build/sealdesk-offline ]]; then
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display found: running under Xvfb (the window is not visible; its log follows)." >&2
    exec xvfb-run -a build/sealdesk-offline
  fi
  exec build/sealdesk-offline
fi
echo "The window is not built yet; starting the command host (one JSON request per line)." >&2
exec build/sealdesk-cmd
