"""Sign-in modes of the fake quarno backend for the desktop sign-in tests
(loaded by the `zelvo` script beside it; Python 3 standard library only).

A sign-in with an empty secret is always rejected (401, recorded as "login
invalid"): a blank secret file holds no secret.

Control key in the "login" section (re-read per request)
  token_prefix  a text: a valid secret gets the tokens "<prefix>at-<n>" and
                "<prefix>rt-<n>", n counting this process's successful
                token logins from 1 (so "" gives "at-1" and "rt-1"). The
                access token is accepted as a bearer token like any issued
                one. Without the key the tokens are random.
"""

import json
import threading

import __main__ as fake

LOGIN_KEY = ("POST", "/api/auth/desktop-login")
COUNTER = [0]
COUNTER_LOCK = threading.Lock()


def wrap_login():
    inner = fake.ROUTES[LOGIN_KEY]

    def wrapped(req, control, body):
        try:
            posted = json.loads(body.decode("utf-8")).get("secret")
        except (UnicodeDecodeError, ValueError, AttributeError):
            posted = None
        if posted == "":
            fake.record("login invalid")
            return fake.json_reply(401, {"detail": "Invalid desktop secret"})
        reply = inner(req, control, body)
        cfg = control.get("login", {})
        if "token_prefix" not in cfg or not 200 <= reply[0] < 300:
            return reply
        try:
            doc = json.loads(reply[1].decode("utf-8"))
        except ValueError:
            return reply
        if not isinstance(doc, dict) or "access_token" not in doc:
            return reply
        with COUNTER_LOCK:
            COUNTER[0] += 1
            n = COUNTER[0]
        prefix = str(cfg["token_prefix"])
        doc["access_token"] = "%sat-%d" % (prefix, n)
        doc["refresh_token"] = "%srt-%d" % (prefix, n)
        with fake.TOKENS_LOCK:
            fake.ISSUED_TOKENS.add(doc["access_token"])
        return (reply[0], json.dumps(doc).encode()) + tuple(reply[2:])

    fake.ROUTES[LOGIN_KEY] = wrapped


wrap_login()
