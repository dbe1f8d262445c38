#!/bin/sh
# fringe_removal_plugin_run.sh KEYTOOL COMMAND...: runs a command (a Lua
# interpreter with the plug-in's test script) and fails when the process left
# its cancellation semaphore set behind: the plug-in removes the sets its
# polls created when it is unloaded. KEYTOOL prints the set's key.
keytool=$1
shift
before=$(ipcs -s | awk 'NR > 3 { print $1 }')
"$@" &
pid=$!
wait $pid
status=$?
key=$("$keytool" . "$pid") || exit 1
if ipcs -s | awk -v key="$key" '$1 == key { found = 1 } END { exit !found }' &&
   ! printf '%s\n' "$before" | grep -qx "$key"; then
    echo "semaphore set $key of process $pid left behind"
    ipcrm -S "$key" 2>/dev/null
    exit 1
fi
exit $status
