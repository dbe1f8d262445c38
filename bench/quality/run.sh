#!/usr/bin/env bash
# Renders the test page (once) and runs the quality benchmark.
#   bench/quality/run.sh [BUILD_DIR] [bench_quality options, e.g. --defringe BUILD/bin/defringe]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"
shift || true
page="$build/bench/quality/page-1200dpi.png"
mkdir -p "$(dirname "$page")"
if [ ! -s "$page" ] || [ "$here/render-page.sh" -nt "$page" ]; then
  bash "$here/render-page.sh" "$page"
fi
exec "$build/bin/bench_quality" "$page" "$@"
