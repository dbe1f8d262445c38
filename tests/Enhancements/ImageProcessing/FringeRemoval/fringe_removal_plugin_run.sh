#!/bin/sh
# Runs a command (a Lua interpreter with the plug-in's test script) and then
# removes the cancellation semaphore set that the plug-in created for that
# process: the key is ftok(".", pid), which glibc makes of the folder's inode
# and device and the low 8 bits of the process id.
"$@" &
pid=$!
wait $pid
status=$?
set -- $(stat -c '%i %d' .)
key=$(( ($1 & 0xffff) | (($2 & 0xff) << 16) | ((pid & 0xff) << 24) ))
ipcrm -S "$key" 2>/dev/null
exit $status
