"""Command-line modes of the fake quarno tool (imported by the main script).

The managed tool the shell probes, asks for its desktop capability and asks
to provision the desktop secret. Everything is steered by "$root/fake-cli.conf"
and every call is recorded in "$root/fake-cli.calls", where root is
${ZELVO_QUARNO_HOME:-$HOME/.zelvo-ai/quarno} as the call sees it.

fake-cli.conf: KEY=VALUE lines, shell-style quoting ('...' or "..."), "#"
comments. Keys:
  HELP_SLEEP       seconds "-h" takes (default 0). With HELP_EXIT 0 the fake
                   execs `sleep`, so the process the shell started is the
                   sleeper and killing it leaves nothing behind.
  HELP_EXIT        exit status of "-h" (default 0); usage text on stdout.
  CAP_SLEEP        seconds before "quarno desktop-capabilities --json" prints.
  CAP_JSON         the document printed (default: a ready document, version
                   2026.10.11).
  CAP_TRAILER      text printed right after the document (default "\n").
  CAP_EXIT         exit status of the capability query (default 0).
  PROVISION_MODE   "quarno provision-desktop-auth": ok (default: a fresh
                   secret in $root/auth/.desktop_secret, folder 0700, file
                   0600) | fail ("provision failed: boom" on stderr, exit 1) |
                   hang (sleeps 120 s as `sleep`) | noop (exit 0, writes nothing).
  CHECK_LOCK       1: record whether "$root/.quarno-runtime.lock" is free at
                   the start of the call (`flock -n -E 99 LOCK true`: 0 free,
                   99 held) as "lock_free"...
  LOCK_RECHECK_SECS  ...and again after this many seconds as
                   "lock_free_after" (the call's own work waits for it).

fake-cli.calls: one JSON object per line and call, written in one append:
  {"argv": [...], "cwd": "...", "pid": N, "pgid": N, "env": {...}, "lock_free": N, "lock_free_after": N}
"env" holds the variables named ZELVO_*, QUARNO_*, _ZELVO_* and PYTHON* and
SKIP_QUARNO_FRONTEND with their values, except ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET and
ZELVO_QUARNO_DESKTOP_OWNER_TOKEN, which appear as {"length": N}. The lock keys
are present only with CHECK_LOCK=1 (and LOCK_RECHECK_SECS).

Other modules of the fake import read_cli_conf(root) and record_call(root, argv).
"""

import base64
import json
import os
import shlex
import subprocess
import sys
import time

import __main__ as fake

READY_CAPABILITY = json.dumps({
    "desktop_protocol_version": 1,
    "desktop_manageability_version": 2,
    "supports_api_only": True,
    "supports_provision_desktop_auth": True,
    "supports_desktop_backend_ownership": True,
    "quarno_install_ok": True,
    "llama_runtime_ok": True,
    "version": "2026.10.11",
}, separators=(",", ":"))

RECORDED_PREFIXES = ("ZELVO_", "QUARNO_", "_ZELVO_", "PYTHON")
RECORDED_NAMES = ("SKIP_QUARNO_FRONTEND",)
LENGTH_ONLY = ("ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET", "ZELVO_QUARNO_DESKTOP_OWNER_TOKEN")
LOCK_NAME = ".quarno-runtime.lock"


def cli_root():
    return fake.quarno_root()


def read_cli_conf(root):
    """The KEY=VALUE settings of "$root/fake-cli.conf"; {} when it is absent."""
    conf = {}
    try:
        with open(os.path.join(root, "fake-cli.conf"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return conf
    for line in lines:
        for word in shlex.split(line, comments=True):
            key, sep, value = word.partition("=")
            if sep:
                conf[key] = value
    return conf


def lock_status(root):
    """0 when the runtime lock is free, 99 when someone holds it."""
    return subprocess.run(["flock", "-n", "-E", "99", os.path.join(root, LOCK_NAME), "true"],
                          stdin=subprocess.DEVNULL, check=False).returncode


def recorded_env():
    env = {}
    for name, value in sorted(os.environ.items()):
        if not name.startswith(RECORDED_PREFIXES) and name not in RECORDED_NAMES:
            continue
        env[name] = {"length": len(value)} if name in LENGTH_ONLY else value
    return env


def record_call(root, argv, conf=None):
    """Appends this call's line to "$root/fake-cli.calls" (one write, so
    concurrent calls never interleave). Takes the lock readings CHECK_LOCK
    asks for, waiting LOCK_RECHECK_SECS for the second one."""
    if conf is None:
        conf = read_cli_conf(root)
    entry = {"argv": list(argv), "cwd": os.getcwd(), "pid": os.getpid(), "pgid": os.getpgrp(), "env": recorded_env()}
    if conf.get("CHECK_LOCK") == "1":
        entry["lock_free"] = lock_status(root)
        recheck = float(conf.get("LOCK_RECHECK_SECS", "0") or 0)
        if recheck > 0:
            time.sleep(recheck)
            entry["lock_free_after"] = lock_status(root)
    os.makedirs(root, exist_ok=True)
    data = (json.dumps(entry) + "\n").encode("utf-8", "surrogateescape")
    fd = os.open(os.path.join(root, "fake-cli.calls"), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def exec_sleep(seconds):
    """Becomes `sleep`: the process the caller started is the sleeper itself."""
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp("sleep", ["sleep", str(seconds)])


def start_call():
    root = cli_root()
    conf = read_cli_conf(root)
    record_call(root, sys.argv[1:], conf)
    return root, conf


@fake.subcommand("-h")
def help_probe(args):
    _, conf = start_call()
    sys.stdout.write("usage: zelvo [-h] {quarno} ...\n")
    exit_status = int(conf.get("HELP_EXIT", "0") or 0)
    pause = float(conf.get("HELP_SLEEP", "0") or 0)
    if pause > 0:
        if exit_status == 0:
            exec_sleep(conf["HELP_SLEEP"])
        time.sleep(pause)
    return exit_status


@fake.subcommand("desktop-capabilities")
def desktop_capabilities(args):
    _, conf = start_call()
    if args != ["--json"]:
        sys.stderr.write("zelvo (fake): desktop-capabilities needs exactly --json, got %r\n" % (args,))
        return 2
    pause = float(conf.get("CAP_SLEEP", "0") or 0)
    if pause > 0:
        time.sleep(pause)
    sys.stdout.write(conf.get("CAP_JSON", READY_CAPABILITY))
    sys.stdout.write(conf.get("CAP_TRAILER", "\n"))
    sys.stdout.flush()
    return int(conf.get("CAP_EXIT", "0") or 0)


@fake.subcommand("provision-desktop-auth")
def provision_desktop_auth(args):
    root, conf = start_call()
    mode = conf.get("PROVISION_MODE", "ok")
    if mode == "fail":
        sys.stderr.write("provision failed: boom\n")
        return 1
    if mode == "hang":
        exec_sleep(120)
    if mode == "noop":
        return 0
    os.umask(0o077)
    auth = os.path.join(root, "auth")
    os.makedirs(auth, exist_ok=True)
    secret = base64.b64encode(os.urandom(24)).decode("ascii")
    path = os.path.join(auth, ".desktop_secret")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, (secret + "\n").encode("ascii"))
    finally:
        os.close(fd)
    return 0
