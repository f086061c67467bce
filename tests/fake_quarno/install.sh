#!/usr/bin/env bash
# Fake install script for the install-runner tests. Tests copy it into the
# fake application's resource folder as "install.sh".
#
# First it appends a record to "$HOME/fake-install.record":
#   argv=<arguments joined by blanks>
#   cwd=<working directory>
#   pid=<its pid>
#   pgid=<its process group, field 5 of /proc/$$/stat>
#   <sorted environment lines matching ^(ZELVO_|QUARNO_|_ZELVO_|PYTHON)>
#   end
# Then it runs the scenario named in "$HOME/fake-install.scenario" (default ok):
#   ok             step, progress, download and plain lines, "warn line" on stderr, exit 0;
#                  with CREATE_INSTALL=1 it also creates the managed install
#                  (FAKE_CLI names the tool to copy; its fake_*.py modules go
#                  with it), as a fresh install would
#   sudo           asks for libgomp1 and build-essential, exit 2
#   sudo-exit1     the same request, exit 1
#   exit2-nomarker exit 2 without a request
#   exit1          exit 1 without any output
#   sudo-bad       asks for "bad/name" and "-o", exit 2
#   error          an error marker holding a token value, exit 1
#   error-long     a 1,200-byte error marker with a two-byte character across byte 1,000
#   default-disk   a default-error line that says the disk is full, exit 1
#   disk-stderr    a full-disk line and an error-output marker, both on stderr, exit 1
#   clear          error marker, error-clear marker, "last plain", exit 1
#   security       a line carrying a security product's malicious-content id, exit 1
#   silent         exec sleep 3600
#   wait-go        prints a step, waits until "$HOME/fake-install.go" exists, exit 0
#   trap-term      ignores SIGTERM while a background sleep runs
#   signal         kills itself with SIGKILL
#   leak-pipe      leaves a sleep 6 holding the output pipes, exit 0
#   leak-pipe-long the same with a sleep 60
#   vanish         deletes itself, exit 1
#   flood          100,000 short lines

{
  echo "argv=$*"
  echo "cwd=$(pwd)"
  echo "pid=$$"
  stat_rest=$(sed 's/.*) //' "/proc/$$/stat")
  echo "pgid=$(echo "$stat_rest" | cut -d' ' -f3)"
  env | grep -E '^(ZELVO_|QUARNO_|_ZELVO_|PYTHON)' | LC_ALL=C sort
  echo "end"
} >> "$HOME/fake-install.record"

scenario=ok
if [ -f "$HOME/fake-install.scenario" ]; then
  scenario=$(tr -d '[:space:]' < "$HOME/fake-install.scenario")
fi

case "$scenario" in
  ok)
    echo "[TAURI:STEP] Preparing"
    echo "[TAURI:PROGRESS] Downloading runtime"
    echo "[TAURI:DL] torch.whl 2.1 GB"
    echo "plain line"
    echo "[TAURI:DL_DONE] torch.whl"
    echo "warn line" >&2
    if [ "${CREATE_INSTALL:-0}" = 1 ]; then
      root="${ZELVO_QUARNO_HOME:-$HOME/.zelvo-ai/quarno}"
      mkdir -p "$root/zelvo_quarno/bin" "$root/share"
      cp "${FAKE_CLI:?FAKE_CLI names the fake tool to install}" "$root/zelvo_quarno/bin/zelvo"
      cp "$(dirname "$FAKE_CLI")"/fake_*.py "$root/zelvo_quarno/bin/"
      chmod 0755 "$root/zelvo_quarno/bin/zelvo"
      head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$root/share/quarno_install_id"
      touch "$root/share/quarno.conf"
      if [ -f "$root/fake-cli.conf" ]; then
        grep -v '^CAP_' "$root/fake-cli.conf" > "$root/fake-cli.conf.new" || true
        mv "$root/fake-cli.conf.new" "$root/fake-cli.conf"
      fi
    fi
    exit 0
    ;;
  sudo)
    echo "[TAURI:NEED_SUDO] libgomp1 build-essential"
    exit 2
    ;;
  sudo-exit1)
    echo "[TAURI:NEED_SUDO] libgomp1 build-essential"
    exit 1
    ;;
  exit2-nomarker)
    exit 2
    ;;
  exit1)
    exit 1
    ;;
  sudo-bad)
    echo "[TAURI:NEED_SUDO] bad/name -o"
    exit 2
    ;;
  error)
    echo "[TAURI:ERROR] Could not download torch (token=SENTINEL0123456789)"
    exit 1
    ;;
  error-long)
    # 999 bytes of words, then a two-byte character at bytes 1,000 and 1,001, then padding.
    text=$(printf 'word %.0s' $(seq 1 199))
    text="${text}abcd"
    text="${text}é"
    pad=$(printf 'tail %.0s' $(seq 1 40))
    echo "[TAURI:ERROR] ${text}${pad}"
    exit 1
    ;;
  default-disk)
    echo "[TAURI:ERROR_DEFAULT] Not enough free space, so the disk is full"
    exit 1
    ;;
  disk-stderr)
    echo "OSError: [Errno 28] No space left on device (os error 28)" >&2
    echo "[TAURI:ERROR_OUTPUT] Download failed" >&2
    exit 1
    ;;
  clear)
    echo "[TAURI:ERROR] first"
    echo "[TAURI:ERROR_CLEAR] t1"
    echo "last plain"
    exit 1
    ;;
  security)
    echo "At line:1 FullyQualifiedErrorId : ScriptContainedMaliciousContent,Microsoft"
    exit 1
    ;;
  silent)
    exec sleep 3600
    ;;
  wait-go)
    echo "[TAURI:STEP] Preparing"
    while [ ! -e "$HOME/fake-install.go" ]; do sleep 0.05; done
    exit 0
    ;;
  trap-term)
    trap '' TERM
    sleep 3600 &
    wait
    ;;
  signal)
    kill -KILL $$
    ;;
  leak-pipe)
    (sleep 6 &)
    exit 0
    ;;
  leak-pipe-long)
    (sleep 60 &)
    exit 0
    ;;
  vanish)
    rm -- "$0"
    exit 1
    ;;
  flood)
    seq 1 100000 | sed 's/^/flood line /'
    exit 0
    ;;
  *)
    echo "unknown scenario: $scenario" >&2
    exit 64
    ;;
esac
