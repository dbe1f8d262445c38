#!/bin/sh
# The man pages render without a single groff warning: check-man.sh GROFF PAGE...
set -eu
groff=$1
shift
status=0
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 "$groff" -man -ww -z -Tutf8 "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "rendered without warnings: $*"
exit "$status"
