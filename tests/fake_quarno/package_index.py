#!/usr/bin/env python3
"""A Python package index that serves the fake backend, for the first-install
tests and the fresh-system check (Python 3 standard library only).

  package_index.py [--no-root] FOLDER VERSION

Writes two wheels into FOLDER/packages, by hand (no setuptools or wheel
needed):
  zelvo-VERSION-py3-none-any.whl  the fake quarno tool of this folder ("zelvo"
                                  and its fake_*.py modules) with a "zelvo"
                                  console entry, as the real backend has
  torch-2.0.0-py3-none-any.whl    an empty stand-in for PyTorch
and the simple index (PEP 503) of both under FOLDER/simple. Then it serves
FOLDER on 127.0.0.1 at a free port, prints "PORT <port>" on a line of its
own, logs every request to FOLDER/requests.log ("<method> <path> <status>")
and serves until it is killed. VERSION is the backend's version as the index
holds it: a public release ("2026.10.11", what a public index can host) or a
local build ("2026.10.11+202612110121.yarv"). With --no-root the index's
root page (FOLDER/simple/ itself) answers 404, as some private indexes do,
while the project pages answer as usual.
"""

import base64
import hashlib
import http.server
import io
import os
import sys
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

# The console entry: the fake tool is a script whose modules import it as
# __main__, so the entry runs it as the main module with its modules beside it.
ENTRY = '''import os
import runpy
import sys


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tool")
    sys.path.insert(0, here)
    runpy.run_path(os.path.join(here, "zelvo"), run_name="__main__")
'''


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def write_wheel(folder, name, version, files, entry_points=None):
    """files: {path inside the wheel: bytes}. Returns the wheel's file name."""
    dist_info = "%s-%s.dist-info" % (name, version)
    meta = dict(files)
    meta[dist_info + "/METADATA"] = (
        "Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: test stand-in\n" % (name, version)
    ).encode()
    meta[dist_info + "/WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: zelvo-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    if entry_points:
        meta[dist_info + "/entry_points.txt"] = entry_points.encode()
    record = [record_line(path, data) for path, data in sorted(meta.items())]
    record.append(dist_info + "/RECORD,,")
    meta[dist_info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    file_name = "%s-%s-py3-none-any.whl" % (name, version)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in meta.items():
            wheel.writestr(path, data)
    with open(os.path.join(folder, file_name), "wb") as out:
        out.write(buffer.getvalue())
    return file_name


def fake_tool_files():
    files = {"zelvo_fake/__init__.py": ENTRY.encode()}
    for name in sorted(os.listdir(HERE)):
        if name == "zelvo" or (name.startswith("fake_") and name.endswith(".py")):
            with open(os.path.join(HERE, name), "rb") as source:
                files["zelvo_fake/tool/" + name] = source.read()
    return files


def write_index(root, wheels):
    """wheels: {project name: [file name]}."""
    links = []
    for project, names in sorted(wheels.items()):
        os.makedirs(os.path.join(root, "simple", project), exist_ok=True)
        anchors = []
        for file_name in names:
            with open(os.path.join(root, "packages", file_name), "rb") as wheel:
                digest = hashlib.sha256(wheel.read()).hexdigest()
            href = "../../packages/%s#sha256=%s" % (urllib.parse.quote(file_name), digest)
            anchors.append('<a href="%s">%s</a><br>' % (href, file_name))
        with open(os.path.join(root, "simple", project, "index.html"), "w") as page:
            page.write("<!DOCTYPE html><html><body>\n%s\n</body></html>\n" % "\n".join(anchors))
        links.append('<a href="%s/">%s</a><br>' % (project, project))
    with open(os.path.join(root, "simple", "index.html"), "w") as page:
        page.write("<!DOCTYPE html><html><body>\n%s\n</body></html>\n" % "\n".join(links))


def main(argv):
    no_root = argv[:1] == ["--no-root"]
    if no_root:
        argv = argv[1:]
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    root, version = os.path.abspath(argv[0]), argv[1]
    packages = os.path.join(root, "packages")
    os.makedirs(packages, exist_ok=True)
    wheels = {
        "zelvo": [write_wheel(packages, "zelvo", version, fake_tool_files(),
                              "[console_scripts]\nzelvo = zelvo_fake:main\n")],
        "torch": [write_wheel(packages, "torch", "2.0.0", {"torch/__init__.py": b"__version__ = '2.0.0'\n"})],
    }
    write_index(root, wheels)

    log_path = os.path.join(root, "requests.log")

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def log_request(self, code="-", size="-"):
            with open(log_path, "a") as log:
                log.write("%s %s %s\n" % (self.command, self.path, code))

        def log_message(self, format, *args):
            pass

        def send_head(self):
            if no_root and self.path.split("?", 1)[0].rstrip("/") == "/simple":
                self.send_error(404)
                return None
            return super().send_head()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
