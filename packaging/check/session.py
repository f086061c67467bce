#!/usr/bin/env python3
"""One desktop session of the fresh-system check, run by
packaging/check-fresh-debian as the user inside the new root, under Xvfb
with a session bus of its own:

  session.py PHASE RESULTS INDEX_URL

starts /usr/bin/zelvo-desktop as a user would (with the package index
pointed at INDEX_URL and the shell's debug log), a tray watcher beside it,
and reports on standard output, one "name: value" line each:
  window        whether the main window showed
  welcome       whether the page showed its welcome (install) screen: it asks
                for the install location there
  tray          whether the tray icon registered with the watcher
  get-started   whether the "Get started" button was found and pressed
then, by PHASE:
  elevation     the system packages the shell asked for
  backend       whether the installed backend started, answered and signed
                the desktop in (the fake backend's own records)
The shell's output goes to RESULTS/shell-PHASE.log. Exit status 0 when
every line of the phase reads "yes" (or names the packages asked for).
"""

import glob
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
QUARNO = os.path.expanduser("~/.zelvo-ai/quarno")


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.5)
    return None


def text_of(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def window_shown():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Yarv Bot$"],
                           capture_output=True, text=True)
    return found.returncode == 0 and found.stdout.strip() != ""


def find_button(node, label, depth=0):
    if node is None or depth > 80:
        return None
    try:
        role = node.get_role()
        name = (node.get_name() or "").strip()
        count = node.get_child_count()
    except GLib.Error:
        return None
    if role == Atspi.Role.PUSH_BUTTON and name == label:
        return node
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except GLib.Error:
            continue
        found = find_button(child, label, depth + 1)
        if found:
            return found
    return None


def press(label, seconds=90):
    """Presses the page's button `label` through the accessibility tree."""
    def attempt():
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            button = find_button(desktop.get_child_at_index(index), label)
            if button is not None:
                try:
                    return button.do_action(0)
                except (GLib.Error, AttributeError):
                    return button.get_action_iface().do_action(0)
        return False
    return bool(wait_for(attempt, seconds))


def backend_events(results):
    return "".join(text_of(path) for path in glob.glob(os.path.join(results, "records", "events-*.log")))


def main(phase, results, index_url):
    Atspi.init()
    os.makedirs(os.path.join(results, "records"), exist_ok=True)
    tray_file = os.path.join(results, "tray-%s.txt" % phase)
    log_path = os.path.join(results, "shell-%s.log" % phase)
    watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "tray_watcher.py"), tray_file])
    time.sleep(1)
    env = dict(os.environ)
    env.update({
        "ZELVO_LOG_LEVEL": "debug",
        "ZELVO_INSTALL_INDEX_URL": index_url,
        "FAKE_QUARNO_RECORD_DIR": os.path.join(results, "records"),
    })
    env.pop("NO_AT_BRIDGE", None)
    with open(log_path, "w") as log:
        shell = subprocess.Popen(["/usr/bin/zelvo-desktop"], stdout=log, stderr=subprocess.STDOUT, env=env)
    report = {}
    try:
        report["window"] = wait_for(window_shown, 120) is not None
        report["welcome"] = wait_for(lambda: "command quarno_install_location" in text_of(log_path), 60) is not None
        report["tray"] = wait_for(lambda: "registered" in text_of(tray_file), 30) is not None
        report["get-started"] = report["welcome"] and press("Get started")
        if phase == "first":
            asked = wait_for(lambda: [line for line in text_of(log_path).splitlines()
                                      if "Needs elevation for packages" in line], 300)
            report["elevation"] = asked[0].split("Needs elevation for packages: ", 1)[1] if asked else "none"
        else:
            signed_in = wait_for(lambda: "login valid" in backend_events(results), 600)
            report["backend"] = signed_in is not None
    finally:
        exited = shell.poll()
        if exited is None:
            shell.send_signal(signal.SIGTERM)
            try:
                shell.wait(30)
            except subprocess.TimeoutExpired:
                shell.kill()
                shell.wait()
        watcher.kill()
        watcher.wait()
    report["exit"] = exited if exited is not None else "running until stopped"
    for key, value in report.items():
        print("%s: %s" % (key, "yes" if value is True else "no" if value is False else value))
    passed = all(value is True for key, value in report.items() if key not in ("elevation", "exit"))
    if phase == "first":
        passed = passed and report.get("elevation", "none") != "none"
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
