#!/usr/bin/env bash
# The URL loading benchmark: many small requests against a plain libcurl multi
# loop, one large download against the curl command line. Settings come from
# the environment (bench/README.md): REQUESTS CONCURRENCY ROUNDS DOWNLOAD_SIZE TLS BUILD_DIR.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
