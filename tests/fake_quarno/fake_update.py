"""`zelvo quarno update` of the fake quarno tool (imported by the main script).

Steered by "$root/fake-cli.conf" and recorded in "$root/fake-cli.calls" like
the other command-line modes (fake_cli.py reads the one and writes the
other). Keys read here:
  UPDATE_LINES   a JSON array of lines printed in order, in single quotes,
                 e.g. UPDATE_LINES='["[TAURI:STEP] Fetching", "ERR:warning x"]';
                 a line beginning "ERR:" goes to stderr without that prefix
  UPDATE_SLEEP   seconds to sleep after the lines (default 0)
  UPDATE_EXIT    exit status (default 0)
  UPDATE_MODE    trap-term: ignore SIGTERM | leak-pipe: leave `sleep 3`
                 holding the output pipes | fix-install: drop the CAP_* keys
                 from fake-cli.conf, so the next capability query is ready |
                 signal: die by SIGKILL after the lines
  CHECK_LOCK     1: the call's "lock_free" shows whether the runtime lock was
                 free when it started (99: someone, normally the shell, holds it)
"""

import json
import os
import signal
import subprocess
import sys
import time

import __main__ as fake
import fake_cli


def drop_capability_overrides(root):
    path = os.path.join(root, "fake-cli.conf")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return
    kept = [line for line in lines if not line.strip().startswith("CAP_")]
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in kept))
    os.replace(tmp, path)


@fake.subcommand("update")
def update(args):
    root, conf = fake_cli.start_call()
    mode = conf.get("UPDATE_MODE", "")
    if mode == "trap-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if mode == "fix-install":
        drop_capability_overrides(root)
    for line in json.loads(conf.get("UPDATE_LINES", "[]")):
        if line.startswith("ERR:"):
            sys.stderr.write(line[4:] + "\n")
            sys.stderr.flush()
        else:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
    if mode == "leak-pipe":
        subprocess.Popen(["sleep", "3"], stdin=subprocess.DEVNULL)
    if mode == "signal":
        os.kill(os.getpid(), signal.SIGKILL)
    pause = float(conf.get("UPDATE_SLEEP", "0") or 0)
    if pause > 0:
        time.sleep(pause)
    return int(conf.get("UPDATE_EXIT", "0") or 0)
