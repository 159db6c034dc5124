#!/usr/bin/env bash
# Runs every benchmark: each bench/<name>/run.sh in turn. Not part of CI; the
# numbers are ratios measured side by side in one run (see bench/README.md).
# bench/run.sh NAME...  runs only the named ones.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
status=0
if (($#)); then
  scripts=()
  for name in "$@"; do scripts+=("$here/$name/run.sh"); done
else
  scripts=("$here"/*/run.sh)
fi
for script in "${scripts[@]}"; do
  [ -e "$script" ] || { echo "bench: no $script" >&2; status=1; continue; }
  name="$(basename "$(dirname "$script")")"
  echo "== bench/$name"
  if ! bash "$script"; then
    echo "bench/$name: FAILED" >&2
    status=1
  fi
done
exit "$status"
