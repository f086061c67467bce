"""The fake quarno backend as the web interface sees it (loaded by the
`zelvo` script beside it; Python 3 standard library only).

The interface's pages come from the shell's own origin and call the backend
across origins, so a request that carries an Origin header gets CORS
headers: the Origin is allowed back, with credentials, and OPTIONS
preflights are answered (204). Requests without an Origin (the shell's own)
are answered exactly as before.

OpenAI-compatible routes (a valid bearer token is required, else 401)
  GET  /v1/models             {"object": "list", "data": [{"id", "object":
                              "model", "owned_by": "zelvo"}]}
  POST /v1/chat/completions   {"model", "messages", "stream"}: the answer text
                              word by word as server-sent events ending in
                              "data: [DONE]" when "stream" is true, else one
                              chat.completion document; its "attachments"
                              ids are recorded as "completion attachments=<ids>".
  POST /api/chat/attachments  {"nativePathLease", "name"}: a file the shell
                              leased; the lease's payload is read (not its
                              signature) and recorded as "attachment
                              operation=<op> path=<canonical path> name=<name>";
                              the answer is {"id": "att-<n>"}. 400 when the
                              lease is not two Base64url parts or its payload
                              no JSON object.
  POST /api/projects/folders  {"projectId", "role" ("working" or "linked"),
                              "nativePathLease", "displayName"}: a document
                              folder the shell signed a "link-documents"
                              lease for; recorded as "project folder
                              project=<id> role=<role> operation=<op>
                              path=<canonical path> name=<displayName>"; the
                              answer is {"id": "folder-<n>", "displayName"}.
                              400 for another role, an empty project id or a
                              lease as above.
  GET  /api/models/folders    {"folders": [paths]}: the folders searched for
                              models, in the order they were added.
  POST /api/models/folders    {"path"}: an absolute path, added once and
                              recorded as "model folder path=<path>"; the
                              answer is the list as for GET. 400 otherwise.
  GET  /api/settings/model-download-location
                              {"path": the folder models download to, or
                              null for the backend's default}.
  PUT  /api/settings/model-download-location
                              {"path"}: an absolute path, recorded as "model
                              download location path=<path>"; the answer is
                              as for GET. 400 otherwise.
  POST /api/browser/frames    {"url"}: an http or https address for the browser
                              panel's in-page frame; recorded as "browser
                              frame url=<url>"; the answer is {"src":
                              "/api/browser/frame?ticket=<ticket>"}, a ticket
                              good for one GET within 60 s. 400 otherwise.
  GET  /api/browser/frame     ?ticket=<ticket>: the page (no sign-in; the
                              ticket is the right to it), text/html with
                              "Content-Security-Policy: sandbox" and
                              "Cache-Control: no-store"; 404 for an unknown,
                              used or expired ticket. The page is
                              "browser_pages"[url] when set, else a page that
                              names the address.

Control keys (re-read per request)
  cors        false: no CORS headers and no preflight answers (default true).
  models      the served model ids (default ["fake-model"]).
  completion  the answer text (default "Hello from the fake backend.").
  tool_rounds a list of rounds, each a list of {"name", "arguments"} tool
              calls streamed instead of the answer while the request offers
              "tools": round n answers a request whose messages hold n tool
              exchanges after the last user message. An argument value
              {"$ref": "<name>"} becomes the "ref" of the element of that
              name in the latest tool answer listing "elements". The tool
              answers a request brings are recorded as "tool answers=<JSON
              list of their texts>".
  model_folders           the folders listed before any is added (default []).
  model_download_location the location before one is set (default null).
  browser_pages           {url: html} served in the in-page frame.
"""

import base64
import html
import itertools
import json
import secrets
import threading
import time
import urllib.parse

import __main__ as fake

ATTACHMENT_IDS = itertools.count(1)
FOLDER_IDS = itertools.count(1)
# Settings the page changes while the fake runs; None until first changed,
# so the control file's values stand until then.
SETTINGS_LOCK = threading.Lock()
SETTINGS = {"model_folders": None, "model_download_location": None}

ALLOWED_HEADERS = "Authorization, Content-Type, Accept"


class WebHandler(fake.Handler):
    def cors_wanted(self):
        return self.headers.get("Origin") is not None and fake.CONTROL.current().get("cors", True)

    def end_headers(self):
        if self.cors_wanted():
            self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin"))
            self.send_header("Access-Control-Allow-Credentials", "true")
            self.send_header("Vary", "Origin")
        super().end_headers()

    def do_OPTIONS(self):
        path = self.path.split("?", 1)[0]
        fake.record("request OPTIONS %s auth=%s" % (path, fake.auth_kind(self.headers)))
        if not self.cors_wanted():
            self.send_response(405)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(204)
        self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", ALLOWED_HEADERS)
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()


fake.Handler = WebHandler


def unauthorized():
    return fake.json_reply(401, {"detail": "Unauthorized"})


@fake.route("GET", "/v1/models")
def get_models(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    models = control.get("models", ["fake-model"])
    return fake.json_reply(200, {
        "object": "list",
        "data": [{"id": m, "object": "model", "owned_by": "zelvo"} for m in models],
    })


@fake.route("POST", "/v1/chat/completions")
def post_chat_completion(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    try:
        request = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        request = None
    if not isinstance(request, dict) or not isinstance(request.get("messages"), list):
        return fake.json_reply(400, {"detail": "expected {\"model\", \"messages\"}"})
    model = request.get("model", "")
    if isinstance(request.get("attachments"), list):
        fake.record("completion attachments=%s" % ",".join(str(a) for a in request["attachments"]))
    rounds = control.get("tool_rounds", [])
    since_user = []
    for message in request["messages"]:
        if isinstance(message, dict) and message.get("role") == "user":
            since_user = []
        elif isinstance(message, dict):
            since_user.append(message)
    answers = [m.get("content", "") for m in since_user if m.get("role") == "tool"]
    if answers:
        fake.record("tool answers=%s" % json.dumps(answers))
    done_rounds = sum(1 for m in since_user if m.get("role") == "assistant" and m.get("tool_calls"))
    if request.get("stream") and request.get("tools") and done_rounds < len(rounds):
        calls = []
        for i, call in enumerate(rounds[done_rounds]):
            arguments = {k: resolve_ref(v, answers) for k, v in call.get("arguments", {}).items()}
            calls.append({"index": i, "id": "call_%d_%d" % (done_rounds, i), "type": "function",
                          "function": {"name": call["name"], "arguments": json.dumps(arguments)}})
        chunk = {"object": "chat.completion.chunk", "model": model,
                 "choices": [{"index": 0, "delta": {"tool_calls": calls}, "finish_reason": "tool_calls"}]}
        events = "data: %s\n\ndata: [DONE]\n\n" % json.dumps(chunk)
        return 200, events.encode("utf-8"), {"Content-Type": "text/event-stream"}
    text = control.get("completion", "Hello from the fake backend.")
    if not request.get("stream"):
        return fake.json_reply(200, {
            "object": "chat.completion",
            "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
        })
    words = text.split(" ")
    events = []
    for i, word in enumerate(words):
        piece = word if i == 0 else " " + word
        chunk = {"object": "chat.completion.chunk", "model": model,
                 "choices": [{"index": 0, "delta": {"content": piece}}]}
        events.append("data: %s\n\n" % json.dumps(chunk))
    events.append("data: [DONE]\n\n")
    return 200, "".join(events).encode("utf-8"), {"Content-Type": "text/event-stream"}


def resolve_ref(value, answers):
    if not (isinstance(value, dict) and "$ref" in value):
        return value
    for answer in reversed(answers):
        try:
            doc = json.loads(answer)
        except (TypeError, ValueError):
            continue
        if isinstance(doc, dict) and isinstance(doc.get("elements"), list):
            for element in doc["elements"]:
                if isinstance(element, dict) and element.get("name") == value["$ref"]:
                    return element.get("ref")
    return None


def lease_payload(lease):
    parts = lease.split(".") if isinstance(lease, str) else []
    if len(parts) != 2 or not all(parts):
        return None
    try:
        padded = parts[0] + "=" * (-len(parts[0]) % 4)
        payload = json.loads(base64.urlsafe_b64decode(padded.encode("ascii")).decode("utf-8"))
    except (ValueError, UnicodeError):
        return None
    return payload if isinstance(payload, dict) else None


@fake.route("POST", "/api/chat/attachments")
def post_chat_attachment(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    try:
        request = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        request = None
    payload = lease_payload(request.get("nativePathLease")) if isinstance(request, dict) else None
    if payload is None:
        return fake.json_reply(400, {"detail": "expected {\"nativePathLease\", \"name\"}"})
    fake.record("attachment operation=%s path=%s name=%s" % (
        payload.get("operation"), payload.get("canonical_path"), request.get("name")))
    return fake.json_reply(200, {"id": "att-%d" % next(ATTACHMENT_IDS)})


def json_request(body):
    try:
        request = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return request if isinstance(request, dict) else None


@fake.route("POST", "/api/projects/folders")
def post_project_folder(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    request = json_request(body) or {}
    payload = lease_payload(request.get("nativePathLease"))
    project = request.get("projectId")
    role = request.get("role")
    if payload is None or not isinstance(project, str) or not project or role not in ("working", "linked"):
        return fake.json_reply(400, {
            "detail": "expected {\"projectId\", \"role\", \"nativePathLease\", \"displayName\"}"})
    name = request.get("displayName") if isinstance(request.get("displayName"), str) else ""
    fake.record("project folder project=%s role=%s operation=%s path=%s name=%s" % (
        project, role, payload.get("operation"), payload.get("canonical_path"), name))
    return fake.json_reply(200, {"id": "folder-%d" % next(FOLDER_IDS), "displayName": name})


def absolute_path(request):
    path = request.get("path") if isinstance(request, dict) else None
    return path if isinstance(path, str) and path.startswith("/") else None


def model_folders(control):
    with SETTINGS_LOCK:
        if SETTINGS["model_folders"] is None:
            return list(control.get("model_folders", []))
        return list(SETTINGS["model_folders"])


@fake.route("GET", "/api/models/folders")
def get_model_folders(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    return fake.json_reply(200, {"folders": model_folders(control)})


@fake.route("POST", "/api/models/folders")
def post_model_folder(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    path = absolute_path(json_request(body))
    if path is None:
        return fake.json_reply(400, {"detail": "expected {\"path\"} with an absolute path"})
    folders = model_folders(control)
    if path not in folders:
        folders.append(path)
    with SETTINGS_LOCK:
        SETTINGS["model_folders"] = folders
    fake.record("model folder path=%s" % path)
    return fake.json_reply(200, {"folders": folders})


def download_location(control):
    with SETTINGS_LOCK:
        if SETTINGS["model_download_location"] is None:
            return control.get("model_download_location")
        return SETTINGS["model_download_location"]


@fake.route("GET", "/api/settings/model-download-location")
def get_model_download_location(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    return fake.json_reply(200, {"path": download_location(control)})


@fake.route("PUT", "/api/settings/model-download-location")
def put_model_download_location(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    path = absolute_path(json_request(body))
    if path is None:
        return fake.json_reply(400, {"detail": "expected {\"path\"} with an absolute path"})
    with SETTINGS_LOCK:
        SETTINGS["model_download_location"] = path
    fake.record("model download location path=%s" % path)
    return fake.json_reply(200, {"path": path})


class Tickets:
    """Single-use rights to one GET without a sign-in, each good for a while."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.lock = threading.Lock()
        self.held = {}

    def issue(self, value):
        ticket = secrets.token_urlsafe(18)
        with self.lock:
            now = time.monotonic()
            for stale in [t for t, (_, until) in self.held.items() if until < now]:
                del self.held[stale]
            self.held[ticket] = (value, now + self.seconds)
        return ticket

    def take(self, req):
        """The value of the request's "ticket" query key, once; None when unknown, used or expired."""
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(req.path).query)
        with self.lock:
            entry = self.held.pop((query.get("ticket") or [""])[0], None)
        return None if entry is None or entry[1] < time.monotonic() else entry[0]


FRAME_TICKETS = Tickets(60)


@fake.route("POST", "/api/browser/frames")
def post_browser_frame(req, control, body):
    if not fake.bearer_valid(req.headers):
        return unauthorized()
    request = json_request(body) or {}
    url = request.get("url")
    if not isinstance(url, str) or urllib.parse.urlsplit(url).scheme.lower() not in ("http", "https"):
        return fake.json_reply(400, {"detail": "expected {\"url\"} with an http or https address"})
    ticket = FRAME_TICKETS.issue(url)
    fake.record("browser frame url=%s" % url)
    return fake.json_reply(200, {"src": "/api/browser/frame?ticket=%s" % ticket})


@fake.route("GET", "/api/browser/frame")
def get_browser_frame(req, control, body):
    url = FRAME_TICKETS.take(req)
    if url is None:
        return fake.json_reply(404, {"detail": "Not Found"})
    page = control.get("browser_pages", {}).get(url)
    if not isinstance(page, str):
        shown = html.escape(url)
        page = "<!doctype html><title>%s</title><h1>%s</h1>" % (shown, shown)
    return 200, page.encode("utf-8"), {
        "Content-Type": "text/html; charset=utf-8",
        "Content-Security-Policy": "sandbox",
        "Cache-Control": "no-store",
    }
