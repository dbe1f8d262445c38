#!/bin/bash
# The bash completion for defringe, driven as bash-completion drives it:
#   completion-test.sh BASH_COMPLETION COMPLETION_FILE SCRATCH
set -eu
source "$1"
source "$2"
rm -rf "$3"
mkdir -p "$3/sub"
touch "$3/a.png" "$3/b.TIF" "$3/notes.txt"
cd "$3"

# Prints the sorted candidates for a command line (a trailing space starts a new word).
candidates() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<<"$COMP_LINE"
    if [[ $COMP_LINE == *" " ]]; then COMP_WORDS+=(""); fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _defringe defringe "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
expect() {
    local got
    got=$(candidates "$1")
    if [[ $got != "$2" ]]; then
        echo "'$1': got '$got', expected '$2'" >&2
        failures=$((failures + 1))
    fi
}
expect "defringe --reg" "--register"
expect "defringe --register " "auto off on"
expect "defringe --format j" "jpeg"
expect "defringe --compression p" "packbits"
expect "defringe -o " "sub"
expect "defringe --review " "sub"
expect "defringe " "a.png b.TIF sub"
expect "defringe --no-" "--no-progress"
expect "defringe --files-from " "- a.png b.TIF notes.txt sub"
expect "defringe --dpi " ""
[[ $failures -eq 0 ]] && echo "completion: all cases passed"
exit "$failures"
