#!/usr/bin/env bash
# Many small requests through Session + DataRequest + data serializer against
# the plain libcurl multi loop. Settings from the environment (bench/README.md):
# REQUESTS CONCURRENCY WIDE_CONCURRENCY ROUNDS BUILD_DIR.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
