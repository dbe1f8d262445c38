#!/usr/bin/env bash
# From a fresh checkout: installs the Debian packages, builds the tools and
# runs defringe on the bundled sample page, writing
#   out/sample-page-defringed.png  the corrected page
#   out/sample-page-mask.png       the page in grey, every corrected pixel magenta
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build="${BUILD_DIR:-build-release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel "$(nproc)" --target defringe kelhost kelcancel FringeRemoval kelbitmap_module \
  bench_fringe_filter bench_make_page

mkdir -p out
"$build/bin/defringe" --mask out/sample-page-mask.png \
  examples/sample-page.png out/sample-page-defringed.png
