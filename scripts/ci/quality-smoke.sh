#!/usr/bin/env bash
# CI smoke run of the quality benchmark: one small case, not timed. It shows
# that the page renders, the scanner simulation runs and both plug-ins load;
# the figures it prints are not checked.
#   scripts/ci/quality-smoke.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-${BUILD_DIR:-build}}"
bash bench/quality/run.sh "$build" --cases 300 --no-timing
