#!/usr/bin/env bash
# Installs what is missing, builds Plenzo and starts it.
# Usage: scripts/plenzo.sh [VIDEO AUDIO]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build/release" -DCMAKE_BUILD_TYPE=Release -DDZ_BUILD_TESTS=OFF -DDZ_BUILD_BENCH=OFF
app="$here/build/release/app/plenzo"
if [ ! -x "$app" ]; then
  echo "plenzo: the desktop app is not built yet in this version of the source" >&2
  exit 1
fi
# Register the desktop entry for this user so the file manager offers
# "Open With Plenzo"; it points at the program just built.
if [ -n "${HOME:-}" ] && [ -d "$HOME" ]; then
  apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  mkdir -p "$apps"
  # The program's path as one quoted argument of Exec: inside the quotes \ " ` $
  # take a backslash; the value as a whole then doubles every backslash, writes a
  # line feed as \n, and a percent sign is written %% (it would start a field code).
  # Done in bash, not sed, whose replacement text gives & \ and | meanings of its own.
  quoted=${app//\\/\\\\}
  quoted=${quoted//\"/\\\"}
  quoted=${quoted//\`/\\\`}
  quoted=${quoted//\$/\\\$}
  quoted=${quoted//\\/\\\\}
  quoted=${quoted//$'\n'/\\n}
  quoted=${quoted//%/%%}
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = "Exec=plenzo %F" ]; then line="Exec=\"$quoted\" %F"; fi
    printf '%s\n' "$line"
  done < "$here/app/plenzo.desktop" > "$apps/plenzo.desktop.tmp"
  mv "$apps/plenzo.desktop.tmp" "$apps/plenzo.desktop"
  command -v update-desktop-database >/dev/null && update-desktop-database -q "$apps" || true
fi
exec "$app" "$@"
