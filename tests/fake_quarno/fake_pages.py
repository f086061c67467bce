"""The fake quarno backend's routes for the web interface's pages (loaded by
the `zelvo` script beside it; Python 3 standard library only). Each needs a
valid bearer token (else 401) unless it says otherwise.

  POST /api/projects/sources  {"projectId", "nativePathLease", "name"}: a file
                              the shell leased for a project; recorded as
                              "project source project=<id> operation=<op>
                              path=<canonical path> name=<name>"; the answer
                              is {"id": "source-<n>"}. 400 for an empty
                              project id or a lease that is not two Base64url
                              parts with a JSON payload.
  POST /api/models/validate   {"nativePathLease"}: a local model the shell
                              leased; recorded as "model check operation=<op>
                              path=<canonical path>"; the answer is {"valid":
                              true, "memoryEstimateBytes": "model_memory_bytes"}
                              or, with "model_invalid" set, {"valid": false,
                              "message": that text}. 400 for a lease as above.
  GET  /api/datasets/upload-limit
                              {"maxBytes": "dataset_upload_limit"}.
  GET  /api/library/files     {"files": "library_files" as [{"id", "name",
                              "size"}]}.
  POST /api/library/downloads {"id"} of a library file: {"url":
                              "/api/library/download?ticket=<ticket>"}, a
                              ticket good for one GET within 600 s; recorded
                              as "library download id=<id>". 404 for an
                              unknown id.
  GET  /api/library/download  ?ticket=<ticket>: the file's content (no
                              sign-in; the ticket is the right to it),
                              application/octet-stream; 404 for an unknown,
                              used or expired ticket.
  GET  /api/skills            {"skills": "skills" as [{"id", "name"}]}.
  GET  /api/skills/export     ?id=<id>: the skill as a zip archive holding
                              "SKILL.md" with its name; 404 for an unknown id.

Control keys (re-read per request)
  model_memory_bytes    the estimate of a model check (default 4000000000).
  model_invalid         a text: model checks answer that the file is no model.
  dataset_upload_limit  bytes (default 10737418240).
  library_files         [{"id", "name", "size", "content"}]; "content" is the
                        file's text (default: a line naming the file).
  skills                [{"id", "name"}] (default []).
"""

import io
import itertools
import urllib.parse
import zipfile

import __main__ as fake
import fake_web

SOURCE_IDS = itertools.count(1)
# A save dialog may stay open a while before the shell fetches the file.
LIBRARY_TICKETS = fake_web.Tickets(600)


def unauthorized():
    return fake.json_reply(401, {"detail": "Unauthorized"})


def query_value(req, key):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(req.path).query)
    return (query.get(key) or [""])[0]


@fake.route("POST", "/api/projects/sources")
def post_project_source(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    request = fake_web.json_request(body) or {}
    payload = fake_web.lease_payload(request.get("nativePathLease"))
    project = request.get("projectId")
    if payload is None or not isinstance(project, str) or not project:
        return fake.json_reply(400, {"detail": "expected {\"projectId\", \"nativePathLease\", \"name\"}"})
    fake.record("project source project=%s operation=%s path=%s name=%s" % (
        project, payload.get("operation"), payload.get("canonical_path"), request.get("name")))
    return fake.json_reply(200, {"id": "source-%d" % next(SOURCE_IDS)})


@fake.route("POST", "/api/models/validate")
def post_model_validate(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    request = fake_web.json_request(body) or {}
    payload = fake_web.lease_payload(request.get("nativePathLease"))
    if payload is None:
        return fake.json_reply(400, {"detail": "expected {\"nativePathLease\"}"})
    fake.record("model check operation=%s path=%s" % (payload.get("operation"), payload.get("canonical_path")))
    invalid = control.get("model_invalid")
    if isinstance(invalid, str) and invalid:
        return fake.json_reply(200, {"valid": False, "message": invalid})
    return fake.json_reply(200, {"valid": True, "memoryEstimateBytes": control.get("model_memory_bytes", 4000000000)})


@fake.route("GET", "/api/datasets/upload-limit")
def get_dataset_upload_limit(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    return fake.json_reply(200, {"maxBytes": control.get("dataset_upload_limit", 10737418240)})


def listed(control, key):
    """The control file's list under `key`: its entries that are objects with a text "id"."""
    entries = control.get(key, [])
    return [e for e in entries if isinstance(e, dict) and isinstance(e.get("id"), str)] if isinstance(entries, list) else []


def library_files(control):
    return listed(control, "library_files")


@fake.route("GET", "/api/library/files")
def get_library_files(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    return fake.json_reply(200, {"files": [
        {"id": f["id"], "name": f.get("name", f["id"]), "size": f.get("size")} for f in library_files(control)]})


@fake.route("POST", "/api/library/downloads")
def post_library_download(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    request = fake_web.json_request(body) or {}
    wanted = request.get("id")
    if not any(f["id"] == wanted for f in library_files(control)):
        return fake.json_reply(404, {"detail": "Not Found"})
    ticket = LIBRARY_TICKETS.issue(wanted)
    fake.record("library download id=%s" % wanted)
    return fake.json_reply(200, {"url": "/api/library/download?ticket=%s" % ticket})


@fake.route("GET", "/api/library/download")
def get_library_download(req, control, body):
    wanted = LIBRARY_TICKETS.take(req)
    for f in library_files(control):
        if f["id"] == wanted:
            content = f.get("content")
            if not isinstance(content, str):
                content = "library file %s\n" % f.get("name", f["id"])
            return 200, content.encode("utf-8"), {"Content-Type": "application/octet-stream"}
    return fake.json_reply(404, {"detail": "Not Found"})


def skills(control):
    return listed(control, "skills")


@fake.route("GET", "/api/skills")
def get_skills(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    return fake.json_reply(200, {"skills": [{"id": s["id"], "name": s.get("name", s["id"])} for s in skills(control)]})


@fake.route("GET", "/api/skills/export")
def get_skill_export(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    wanted = query_value(req, "id")
    for skill in skills(control):
        if skill["id"] == wanted:
            archive = io.BytesIO()
            with zipfile.ZipFile(archive, "w") as z:
                z.writestr("SKILL.md", "# %s\n" % skill.get("name", wanted))
            return 200, archive.getvalue(), {"Content-Type": "application/zip"}
    return fake.json_reply(404, {"detail": "Not Found"})
