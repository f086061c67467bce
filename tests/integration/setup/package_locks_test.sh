#!/usr/bin/env bash
# The wait scripts/setup does before apt-get (scripts/lib/package-locks.sh),
# against fcntl locks, as apt and dpkg take them, on files of the test's own.
#   package_locks_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
# Under the same shell options as scripts/setup.
source "$source_dir/scripts/lib/package-locks.sh"

work=$(mktemp -d)
holder_pid=""
cleanup() {
  if [ -n "$holder_pid" ]; then kill "$holder_pid" 2>/dev/null || true; fi
  rm -rf -- "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A process holding an fcntl write lock on FILE until it is killed; returns
# once the lock is held.
start_holder() {
  coproc HOLDER { exec python3 -c '
import fcntl, signal, sys
lock = open(sys.argv[1], "a")
fcntl.lockf(lock, fcntl.LOCK_EX)
print("held", flush=True)
signal.pause()
' "$1"; }
  # shellcheck disable=SC2153 # set by coproc
  holder_pid=$HOLDER_PID
  local answer=""
  read -r answer <&"${HOLDER[0]}" || true
  [ "$answer" = held ] || { echo "the lock holder did not start" >&2; exit 1; }
}
stop_holder() {
  kill "$holder_pid"
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=""
}

# Files no other process holds an fcntl lock on: no wait and no word.
touch "$work/free" "$work/bsd"
# A flock(2) lock, which apt neither takes nor waits for.
exec {bsd_fd}>"$work/bsd"
flock "$bsd_fd"
for file in "$work/missing" "$work/free" "$work/bsd"; do
  status=0
  wait_for_package_locks 5 "$file" >"$work/out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "$(basename "$file"): ended with $status: $(cat "$work/out")"
  [ ! -s "$work/out" ] || fail "$(basename "$file"): said $(cat "$work/out")"
done
exec {bsd_fd}>&-

# Held when the wait starts (the second of two files): it says once that it
# waits, naming the holder, and goes on once the holder is gone. Its output
# goes to new files: the background shell opens them only once it runs, and
# an earlier case's words must not read as its own.
touch "$work/lists-lock"
start_holder "$work/lists-lock"
wait_for_package_locks 120 "$work/free" "$work/lists-lock" >"$work/waiting.out" 2>"$work/waiting.err" &
waiter=$!
until [ -s "$work/waiting.out" ] || ! kill -0 "$waiter" 2>/dev/null; do sleep 0.05; done
kill -0 "$waiter" 2>/dev/null || fail "the wait ended while the lock was held: $(cat "$work/waiting.out" "$work/waiting.err")"
holder=$holder_pid
stop_holder
status=0
wait "$waiter" || status=$?
[ "$status" = 0 ] || fail "the wait ended with $status after the holder had gone: $(cat "$work/waiting.err")"
expected="Waiting up to 120 s for another package manager to finish: process $holder (python3) holds $work/lists-lock."
[ "$(cat "$work/waiting.out")" = "$expected" ] || fail "said \"$(cat "$work/waiting.out")\", not \"$expected\""
[ ! -s "$work/waiting.err" ] || fail "complained: $(cat "$work/waiting.err")"

# Held throughout: it gives up after the bound, still saying only once that
# it waits, and names the lock and its holder.
start_holder "$work/lists-lock"
status=0
wait_for_package_locks 2 "$work/lists-lock" >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "a lock held throughout ended the wait with $status"
[ "$(grep -c '^Waiting up to 2 s' "$work/out")" = 1 ] || fail "said while waiting: $(cat "$work/out")"
grep -qF "Gave up after 2 s waiting for another package manager: process $holder_pid (python3) still holds $work/lists-lock." "$work/err" ||
  fail "gave up saying: $(cat "$work/err")"
stop_holder

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "all checks passed"
