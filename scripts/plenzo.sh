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
exec "$app" "$@"
