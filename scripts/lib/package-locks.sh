# shellcheck shell=bash
# Waiting for another package manager (apt, dpkg, unattended-upgrades) to
# let go of its locks, for scripts/setup. Sourced, not run.
#
# apt and dpkg lock with fcntl(2); flock(1) neither sees those locks nor
# waits for them. /proc/locks lists them with their holders, and reading it
# holds nothing itself, so a lock seen free here is free for the apt-get that
# comes next. Without a readable /proc/locks a lock reads as free and apt-get
# reports it as it always has.

# The process id of a holder of an fcntl lock on FILE (0 or -1 when the
# holder is outside this system's view or an open file rather than a
# process); nothing when FILE is not locked or does not exist.
package_lock_holder() {
  local file=$1 inode dev key type pid id rest
  [ -e "$file" ] && [ -r /proc/locks ] || return 0
  inode=$(stat -c %i -- "$file") || return 0
  # /proc/locks names a file system by its mount's device numbers, which is
  # what findmnt reports; stat can differ (a btrfs subvolume's files have a
  # device of their own).
  read -r dev rest < <(findmnt -n -o MAJ:MIN -T "$file") || return 0
  [[ $dev =~ ^[0-9]+:[0-9]+$ ]] || return 0
  key=$(printf '%02x:%02x:%s' "${dev%%:*}" "${dev#*:}" "$inode")
  # "1: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a process blocked on a
  # lock has "->" in the type's place and holds nothing yet.
  while read -r _ type _ _ pid id _; do
    if [[ ($type == POSIX || $type == OFDLCK) && $id == "$key" ]]; then
      echo "$pid"
      return 0
    fi
  done </proc/locks
}

# "process 1234 (apt-get)", or "another process" when there is none to name.
describe_lock_holder() {
  local pid=$1 name
  if [[ $pid =~ ^[0-9]+$ ]] && ((pid > 0)) && name=$(cat "/proc/$pid/comm" 2>/dev/null); then
    echo "process $pid ($name)"
  else
    echo "another process"
  fi
}

# Waits until none of the FILEs is locked by another process, at most
# SECONDS, saying once that it waits. Fails with a message naming the lock
# and its holder when one is still held then.
#   wait_for_package_locks SECONDS FILE...
wait_for_package_locks() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit)) said=no file holder held
  while :; do
    holder=""
    for file in "$@"; do
      holder=$(package_lock_holder "$file")
      if [ -n "$holder" ]; then
        held=$file
        break
      fi
    done
    [ -n "$holder" ] || return 0
    if ((SECONDS >= deadline)); then
      echo "Gave up after $limit s waiting for another package manager: $(describe_lock_holder "$holder") still holds $held." >&2
      echo "Let it finish (a new system updates its packages on its own for a while after it starts), then try again." >&2
      return 1
    fi
    if [ "$said" = no ]; then
      echo "Waiting up to $limit s for another package manager to finish: $(describe_lock_holder "$holder") holds $held."
      said=yes
    fi
    sleep 1
  done
}
