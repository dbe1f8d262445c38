#!/bin/sh
# Every option a tool's --help lists is in its man page (and, for defringe,
# in the bash completion):
#   options-documented.sh TOOL MANPAGE [COMPLETION]
set -eu
tool=$1 page=$2 completion=${3:-}
help=$("$tool" --help)
options=$(printf '%s\n' "$help" | grep -E '^ +-' |
  grep -oE '(^|[ ,])--?[A-Za-z0-9][-A-Za-z0-9]*' | sed 's/^[ ,]*//' | sort -u)
[ -n "$options" ] || { echo "no options found in $tool --help" >&2; exit 1; }
missing=0
for option in $options; do
  # The roff source escapes every hyphen: --dpi is \-\-dpi there.
  escaped=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
  if ! grep -q -- "$escaped" "$page"; then
    echo "$(basename "$page"): $option is not described" >&2
    missing=1
  fi
  if [ -n "$completion" ] && ! grep -qE -- "(^|[ '|])$option([ '|)]|\$)" "$completion"; then
    echo "$(basename "$completion"): $option is not completed" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] && echo "$(basename "$tool"): documented:" $options
exit "$missing"
