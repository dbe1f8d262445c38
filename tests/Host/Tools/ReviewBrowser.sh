#!/usr/bin/env bash
# Renders a page in headless Chromium, as the review page's test needs it:
# writes a screenshot and prints the page's DOM once it has loaded.
#   ReviewBrowser.sh CHROMIUM PAGE SCREENSHOT WIDTH HEIGHT
# Chromium's own messages go to standard error. Each run has a fresh profile
# and talks to no server: no network, no updates, no sync.
set -euo pipefail
chromium=$1 page=$2 screenshot=$3 width=$4 height=$5

profile="$(mktemp -d "${TMPDIR:-/tmp}/kel-chromium-XXXXXX")"
trap 'rm -rf "$profile"' EXIT
flags=(--headless --disable-gpu --disable-quic --no-first-run
       --disable-background-networking --disable-component-update --disable-sync
       --hide-scrollbars "--user-data-dir=$profile")
# Chromium's sandbox refuses to run as root; anyone else keeps it.
if [ "$(id -u)" -eq 0 ]; then flags+=(--no-sandbox); fi
# A file URL: every byte but the plain ones percent-encoded.
url="file://"
path="$(realpath "$page")"
LC_ALL=C
for ((i = 0; i < ${#path}; i++)); do
  c="${path:i:1}"
  case "$c" in
    [A-Za-z0-9/._~-]) url+="$c" ;;
    *) url+="$(printf '%%%02X' "'$c")" ;;
  esac
done

timeout 60 "$chromium" "${flags[@]}" "--window-size=$width,$height" \
  "--screenshot=$screenshot" "$url" >&2
timeout 60 "$chromium" "${flags[@]}" --dump-dom "$url"
