"""`zelvo quarno update` of the fake backend CLI (imported by ./zelvo).

The CLI side of the fake reads its controls from "$root/fake-cli.conf" and
appends one line per call to "$root/fake-cli.calls", where $root is
$ZELVO_QUARNO_HOME, else $HOME/.zelvo-ai/quarno.

fake-cli.conf: KEY=VALUE lines as a shell would source them (quotes
allowed); KEY=("a b" "c") gives a list. Keys read here:
  UPDATE_LINES   list of lines printed in order; a line beginning "ERR:" goes
                 to stderr without that prefix
  UPDATE_SLEEP   seconds to sleep after the lines (default 0)
  UPDATE_EXIT    exit status (default 0)
  UPDATE_MODE    trap-term: ignore SIGTERM | leak-pipe: leave `sleep 3`
                 holding the output pipes | fix-install: drop the CAP_* keys
                 from fake-cli.conf, so the next capability query is ready |
                 signal: die by SIGKILL after the lines
  CHECK_LOCK     1: record lock_free, the exit status of
                 `flock -n -E 99 "$root/.quarno-runtime.lock" true` taken at
                 start (99: someone holds the runtime lock)

fake-cli.calls: one JSON object per line: "argv" (list), "cwd", "pid",
"pgid", "env" (every ZELVO_*, QUARNO_*, _ZELVO_* and PYTHON* variable and
SKIP_QUARNO_FRONTEND in full, except the owner token and the path-lease key, given as
{"length": n}) and, with CHECK_LOCK=1, "lock_free".
"""

import json
import os
import shlex
import signal
import subprocess
import sys
import time

import __main__

SECRET_NAMES = ("ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET", "ZELVO_QUARNO_DESKTOP_OWNER_TOKEN")
RECORDED_PREFIXES = ("ZELVO_", "QUARNO_", "_ZELVO_", "PYTHON")
RECORDED_NAMES = ("SKIP_QUARNO_FRONTEND",)


def cli_root():
    return os.environ.get("ZELVO_QUARNO_HOME") or os.path.join(os.environ.get("HOME", ""), ".zelvo-ai", "quarno")


def read_cli_conf(root):
    conf = {}
    try:
        with open(os.path.join(root, "fake-cli.conf"), encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return conf
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        key, _, value = line.partition("=")
        value = value.strip()
        if value.startswith("(") and value.endswith(")"):
            conf[key.strip()] = shlex.split(value[1:-1])
        else:
            conf[key.strip()] = " ".join(shlex.split(value))
    return conf


def recorded_env():
    out = {}
    for name, value in sorted(os.environ.items()):
        if name.startswith(RECORDED_PREFIXES) or name in RECORDED_NAMES:
            out[name] = {"length": len(value)} if name in SECRET_NAMES else value
    return out


def lock_probe(root):
    lock = os.path.join(root, ".quarno-runtime.lock")
    return subprocess.run(["flock", "-n", "-E", "99", lock, "true"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).returncode


def record_call(root, argv, conf):
    entry = {
        "argv": argv,
        "cwd": os.getcwd(),
        "pid": os.getpid(),
        "pgid": os.getpgrp(),
        "env": recorded_env(),
    }
    if conf.get("CHECK_LOCK") == "1":
        entry["lock_free"] = lock_probe(root)
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "fake-cli.calls"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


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


@__main__.subcommand("update")
def update(args):
    root = cli_root()
    conf = read_cli_conf(root)
    record_call(root, ["quarno", "update"] + list(args), conf)
    mode = conf.get("UPDATE_MODE", "")
    if mode == "trap-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if mode == "fix-install":
        drop_capability_overrides(root)
    lines = conf.get("UPDATE_LINES", [])
    if isinstance(lines, str):
        lines = [lines]
    for line in lines:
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
    delay = float(conf.get("UPDATE_SLEEP", "0") or 0)
    if delay > 0:
        time.sleep(delay)
    return int(conf.get("UPDATE_EXIT", "0") or 0)
