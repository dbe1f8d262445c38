#!/usr/bin/env bash
# The README's GNU parallel recipes, run for real: through ssh to an sshd this
# test starts itself on 127.0.0.1 with its own configuration, host key and
# user key, all in a temporary folder (no ~/.ssh and no system configuration
# is read or written). Checks every output and the merged report.
#   parallel_ssh_test.sh DEFRINGE SAMPLE-PAGE
# Exit 77 (skipped) only when sshd, ssh, parallel, rsync or jq cannot run here.
set -euo pipefail

defringe="$1"
sample="$2"
sshd=/usr/sbin/sshd

skip() {
  echo "SKIPPED: $*"
  exit 77
}

[ -x "$sshd" ] || skip "$sshd is not installed (openssh-server)"
for tool in ssh ssh-keygen parallel rsync jq; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work="$(mktemp -d)"
sshd_pid=""
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

user="$(id -un)"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"

# sshd run by root keeps its unprivileged child in this empty folder, which
# the system's own sshd service would make. It is left in place: another run
# of this test may be using it.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 0755 -p /run/sshd 2>/dev/null || skip "cannot make /run/sshd for sshd's privilege separation"
fi

# A free high port: sshd is tried on a few; the first that listens wins.
started=""
for attempt in 1 2 3 4 5 6 7 8; do
  port=$(( 20000 + (RANDOM % 30000) ))
  cat > "$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $user
Subsystem sftp internal-sftp
LogLevel VERBOSE
EOF
  "$sshd" -t -f "$work/sshd_config" 2> "$work/sshd.log" || skip "sshd refuses its test configuration: $(cat "$work/sshd.log")"
  "$sshd" -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 50); do
    if ! kill -0 "$sshd_pid" 2>/dev/null; then break; fi
    if grep -q "Server listening" "$work/sshd.log"; then started=1; break; fi
    sleep 0.1
  done
  [ -n "$started" ] && break
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=""
done
[ -n "$started" ] || skip "sshd cannot listen on 127.0.0.1: $(tail -3 "$work/sshd.log")"

echo "[127.0.0.1]:$port $(cat "$work/host_key.pub")" > "$work/known_hosts"
cat > "$work/ssh_config" <<EOF
Host node1
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $work/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
EOF
ssh_cmd="ssh -F $work/ssh_config"
if ! timeout 30 $ssh_cmd node1 true 2> "$work/ssh.log"; then
  if grep -q "account is locked" "$work/sshd.log"; then
    skip "the account $user is locked for ssh logins without PAM"
  fi
  echo "ssh to the test sshd failed:"; cat "$work/ssh.log" "$work/sshd.log"
  exit 1
fi

# The collection: boxes of pages, names with spaces too.
cd "$work"
mkdir -p scans/box1 scans/box2 "scans/box 3"
pages=(scans/box1/p01.png scans/box1/p02.png scans/box2/p01.png "scans/box 3/p 01.png")
for p in "${pages[@]}"; do cp "$sample" "$p"; done
"$defringe" -q "$sample" reference.png

# Every node sees the same tree (here: one machine), and runs defringe by name.
bindir="$(cd "$(dirname "$defringe")" && pwd)"
export PATH="$bindir:$PATH"
echo "2/node1" > nodes
export HOME="$work"   # parallel keeps its own files under $HOME/.parallel

fail() { echo "FAILED: $*"; exit 1; }

# Recipe 1: shared storage.
find scans -name '*.png' -print0 |
  timeout 120 parallel -0 --will-cite --ssh "$ssh_cmd" --sshloginfile nodes --env PATH \
    --workdir "$work" -n 64 \
    defringe -q -o clean --base scans --report - {} > report.jsonl ||
  fail "recipe 1 (shared storage) exited $?"

# Recipe 2: no shared storage; files go there and come back. (rsync 3.2.4
# and later quote names themselves; RSYNC_OLD_ARGS keeps parallel's quoting
# of names with spaces right.)
export RSYNC_OLD_ARGS=1
mkdir -p "$work/node"
find scans -name '*.png' -print0 |
  timeout 120 parallel -0 --will-cite --ssh "$ssh_cmd" --sshloginfile nodes --env PATH \
    --workdir "$work/node" --transferfile {} --return moved/{} --cleanup \
    defringe -q -o moved --report - --base . {} > moved.jsonl ||
  fail "recipe 2 (transfer and return) exited $?"

for p in "${pages[@]}"; do
  rel="${p#scans/}"
  for out in "clean/$rel" "moved/$p"; do
    [ -f "$out" ] || fail "$out was not written"
    cmp -s "$out" reference.png || fail "$out differs from a local run"
  done
done
for report in report.jsonl moved.jsonl; do
  [ "$(jq -s 'length' "$report")" -eq "${#pages[@]}" ] || fail "$report: not one line per page"
  [ "$(jq -r 'select(.status != "written") | .input' "$report")" = "" ] ||
    fail "$report: not every page written"
  diff <(jq -r .input "$report" | sort) <(printf '%s\n' "${pages[@]}" | sort) ||
    fail "$report: the inputs differ from the list"
done
# Nothing left behind on the node.
[ -z "$(find "$work" -name '.defringe-*' -o -name '..defringe-*')" ] || fail "temporary files left"
echo "parallel over ssh: ${#pages[@]} pages twice, reports merged"
