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
"""

import base64
import itertools
import json

import __main__ as fake

ATTACHMENT_IDS = itertools.count(1)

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
