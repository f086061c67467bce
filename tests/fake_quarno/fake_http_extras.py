"""Backend modes of the fake quarno backend for the port probes, the health
probe and the external-conflict guard (loaded by the `zelvo` script beside
it; Python 3 standard library only).

Documents
  The liveness-shaped answers (GET /api/liveness, GET /api/health without
  credentials) also carry the state flags "inference_active",
  "torch_warm_in_progress", "hardware_detecting" and
  "hardware_detection_deferred" (all false unless "merge" says otherwise).
  GET /api/health without credentials also carries "version" ("2026.10.11")
  and "native_path_leases_supported" (true). "merge" overrides any of them,
  also with values of another JSON type ("inference_active": "true").

Per-route control keys (in the route's section: "liveness", "health_unauth",
"health_auth", "login", "shutdown"; re-read per request)
  hang          true: read the request, then never answer (the connection
                stays open until the fake ends).
  redirect_to   a port: answer 307 with Location
                "http://127.0.0.1:<port><the request path>".

Start-up control key (read once, when the listener is up)
  pid_record    true, or {"port": N, "legacy": bool}: writes the pid record
                "<root>/quarno-<port>-<pid>.pid" (line 1 the pid, line 2 the
                process start in seconds since the epoch, line 3 the port,
                line 4 "linux:<boot id>:<start ticks>"), <root> being the
                quarno root (ZELVO_QUARNO_HOME, else $HOME/.zelvo-ai/quarno).
                "port" names another port than the listening one in the
                record; "legacy" also writes "<root>/quarno.pid" with the
                pid. Records are removed on a clean exit (SIGTERM in the
                "exit" or "delay:" modes, a shutdown route); a kill leaves them.
"""

import os
import signal
import threading
import time

import __main__ as fake

STATE_DEFAULTS = {
    "inference_active": False,
    "torch_warm_in_progress": False,
    "hardware_detecting": False,
    "hardware_detection_deferred": False,
}
HEALTH_DEFAULTS = {
    "version": "2026.10.11",
    "native_path_leases_supported": True,
}

ROUTE_SECTIONS = {
    ("GET", "/api/liveness"): lambda req: "liveness",
    ("GET", "/api/health"): lambda req: "health_unauth" if fake.auth_kind(req.headers) == "none" else "health_auth",
    ("POST", "/api/auth/desktop-login"): lambda req: "login",
    ("POST", "/api/shutdown"): lambda req: "shutdown",
    ("POST", "/api/desktop/shutdown"): lambda req: "shutdown",
}


# -------------------------------------------------------------- documents --

def with_defaults(cfg, defaults):
    cfg = dict(cfg)
    merged = dict(defaults)
    merged.update(cfg.get("merge", {}))
    cfg["merge"] = merged
    return cfg


_base_liveness_document = fake.liveness_document


def liveness_document(cfg):
    return _base_liveness_document(with_defaults(cfg, STATE_DEFAULTS))


fake.liveness_document = liveness_document


# ------------------------------------------------------------ pid records --

PID_RECORDS = []
PID_RECORDS_LOCK = threading.Lock()


def proc_start():
    """(start seconds since the epoch, "linux:<boot id>:<ticks>") of this process."""
    with open("/proc/self/stat", encoding="utf-8") as f:
        stat = f.read()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    boot_time = None
    with open("/proc/stat", encoding="utf-8") as f:
        for line in f:
            if line.startswith("btime "):
                boot_time = int(line.split()[1])
    with open("/proc/sys/kernel/random/boot_id", encoding="utf-8") as f:
        boot_id = f.read().strip()
    seconds = boot_time + ticks / os.sysconf("SC_CLK_TCK")
    return seconds, "linux:%s:%d" % (boot_id, ticks)


def write_pid_records(port, cfg):
    if cfg is True:
        cfg = {}
    root = fake.quarno_root()
    os.makedirs(root, exist_ok=True)
    pid = os.getpid()
    shown_port = int(cfg.get("port", port))
    seconds, identity = proc_start()
    paths = [(os.path.join(root, "quarno-%d-%d.pid" % (shown_port, pid)),
              "%d\n%.3f\n%d\n%s\n" % (pid, seconds, shown_port, identity))]
    if cfg.get("legacy"):
        paths.append((os.path.join(root, "quarno.pid"), "%d\n" % pid))
    for path, text in paths:
        temp = path + ".tmp"
        with open(temp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temp, path)
        with PID_RECORDS_LOCK:
            PID_RECORDS.append(path)


def remove_pid_records():
    with PID_RECORDS_LOCK:
        for path in PID_RECORDS:
            try:
                os.remove(path)
            except OSError:
                pass
        PID_RECORDS.clear()


def clean_up_on_sigterm():
    handler = signal.getsignal(signal.SIGTERM)
    if not callable(handler):
        return  # ignored or default: no clean exit to tidy up after

    def tidy_then_exit(signum, frame):
        remove_pid_records()
        handler(signum, frame)

    signal.signal(signal.SIGTERM, tidy_then_exit)


_base_server_activate = fake.Server.server_activate


def server_activate(self):
    _base_server_activate(self)
    cfg = fake.CONTROL.current().get("pid_record")
    if cfg:
        write_pid_records(self.server_address[1], cfg)
        clean_up_on_sigterm()


fake.Server.server_activate = server_activate


# ---------------------------------------------------------------- routes --

def hang_forever():
    while True:
        time.sleep(3600)


def wrap_route(key, section_of):
    inner = fake.ROUTES[key]

    def wrapped(req, control, body):
        cfg = control.get(section_of(req), {})
        if cfg.get("hang"):
            hang_forever()
        if "redirect_to" in cfg:
            location = "http://127.0.0.1:%d%s" % (int(cfg["redirect_to"]), req.path)
            return fake.json_reply(307, {"detail": "moved"}, {"Location": location})
        if key == ("GET", "/api/health") and section_of(req) == "health_unauth":
            control = dict(control)
            control["health_unauth"] = with_defaults(cfg, HEALTH_DEFAULTS)
        reply = inner(req, control, body)
        if len(reply) > 3 and key[1].endswith("/shutdown"):
            after = reply[3]

            def tidy_then_stop():
                remove_pid_records()
                after()

            reply = reply[:3] + (tidy_then_stop,)
        return reply

    fake.ROUTES[key] = wrapped


for route_key, section in ROUTE_SECTIONS.items():
    wrap_route(route_key, section)
