/*
 * Assembles the JavaScript that gives a page its `__ZELVO__` object, and holds the short body that
 * hands it events. The script lies in five constant fragments, and the token, the byte-reply
 * names, the piece size and the body limit go into the gaps between them. In the page, `invoke`
 * picks the extension, the message channel or ipc requests by the kind of its arguments, the
 * command's name and whether the extension's function exists. Whichever it takes, the caller gets
 * a promise of parsed JSON or a Uint8Array, rejected on an error. `listen` files handlers by event
 * name, and `dispatch` parses a payload once and runs them.
 */
#include "framework/page_script.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "framework/shared_body.hpp"

namespace zelvo::framework {

namespace {
// Everything the page may call is captured here, before any page script runs,
// so that a page cannot swap the channel or JSON under the bridge later.
constexpr std::string_view kScriptHead = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.zelvo;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "__ZELVO__")) return;
  var post = channel.postMessage.bind(channel);
  // The shell's web-process extension, when it is loaded: bytes in shared
  // memory instead of text.
  var sendBytes = typeof window.__ZELVO_BYTES__ === "function" ? window.__ZELVO_BYTES__ : null;
  var parse = JSON.parse, stringify = JSON.stringify;
  var U8 = Uint8Array, AB = ArrayBuffer, BlobType = window.Blob;
  var blobBytes = BlobType && BlobType.prototype.arrayBuffer;
  var PromiseType = Promise;
  var encoder = new TextEncoder();
  var randomFill = window.crypto.getRandomValues.bind(window.crypto);
  var token = ")JS";

// Between the token and the names of the commands that answer with bytes.
constexpr std::string_view kScriptMiddle = R"JS(";
  var byteReplyNames = )JS";

// The routing half of the script; it ends in an open assignment that the piece size completes.
// `rawBody` keeps a view's offset and length, so a view on part of a buffer sends only that part.
// Arguments that cannot be turned into text, a nested Blob or a circular object for instance, give
// a rejected promise, not an exception thrown at the caller. In the extension's callback and in
// the channel's reply alike, 0 means JSON text, 1 means bytes (as Base64 on the channel) and other
// numbers mean an error, so the native side must keep to these numbers.
constexpr std::string_view kScriptTail = R"JS(;
  // Calls without a body take the script channel, the lighter road for
  // small replies, unless their command answers with bytes: those cross in
  // shared memory through the extension, or without it on ipc://. A body
  // always does.
  var byteReplies = Object.create(null);
  for (var n = 0; n < byteReplyNames.length; n++) byteReplies[byteReplyNames[n]] = true;
  var listeners = new Map();

  var fetchIpc = window.fetch.bind(window);
  // Bytes a command not known to answer with bytes replies come on the
  // message channel as Base64 text.
  var fromBase64 = U8.fromBase64
    ? function (s) { return U8.fromBase64(s); }
    : function (s) {
        var b = atob(s), u = new U8(b.length);
        for (var i = 0; i < b.length; i++) u[i] = b.charCodeAt(i);
        return u;
      };

  var blobInside = "A Blob or File can only be sent as the whole body of a command, not inside its arguments";

  function rawBody(args) {
    if (args instanceof AB) return new U8(args);
    if (AB.isView(args)) return new U8(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  function textHeaders(headers) {
    var h = {};
    Object.keys(headers).forEach(function (k) { h[k] = String(headers[k]); });
    return h;
  }

  // Arguments as JSON text; a Blob inside them would be sent as "{}", its
  // contents lost, so it is refused instead.
  function argumentsText(args) {
    return stringify(args === undefined ? {} : args, function (key, value) {
      if (BlobType && value instanceof BlobType) throw blobInside;
      return value;
    });
  }

  function viaExtension(command, headers, payload, body) {
    return new PromiseType(function (resolve, reject) {
      sendBytes(command, token, stringify(textHeaders(headers)), payload, body, function (kind, value) {
        if (kind === 0) resolve(parse(value));
        else if (kind === 1) resolve(value);
        else reject(value);
      });
    });
  }

  // Without the extension, a raw body travels as the body of a request to
  // the ipc scheme (the message channel carries bytes only slowly), with its
  // length announced so that the shell reads it into one buffer; so do the
  // arguments of a command that answers with bytes, whose reply then comes
  // as the response's body. A body larger than one piece goes as pieces, a
  // few under way at once: the shell puts them together, answers every
  // piece but the one that completes the body with "piece", and that one
  // with the command's reply. At most a few such bodies are under way at
  // once, as many as the shell holds; the next waits for one to end.
  var piece = )JS";

// Between the piece size and the number of bodies in pieces under way.
constexpr std::string_view kScriptBodies = R"JS(;
  var bodiesInPiecesAtOnce = )JS";

// After the number of bodies in pieces under way.
constexpr std::string_view kScriptPieces = R"JS(;
  var piecesUnderWay = 3;
  var bodiesInPieces = 0, bodiesWaiting = [];
  function bodyTurn() {
    if (bodiesInPieces < bodiesInPiecesAtOnce) {
      bodiesInPieces++;
      return PromiseType.resolve();
    }
    return new PromiseType(function (resolve) { bodiesWaiting.push(resolve); });
  }
  function bodyDone() {
    var next = bodiesWaiting.shift();
    if (next) next();
    else bodiesInPieces--;
  }
  var bodyNames = 0;
  var bodyPrefix = (function () {
    var r = new Uint32Array(2);
    randomFill(r);
    return r[0].toString(36) + r[1].toString(36) + ".";
  })();

  function ipcHeaders(headers, length) {
    var h = textHeaders(headers);
    h["Zelvo-Token"] = token;
    h["Zelvo-Length"] = String(length);
    return h;
  }

  function ipcRequest(command, h, body) {
    return fetchIpc("ipc://localhost/" + encodeURIComponent(command), { method: "POST", body: body, headers: h });
  }

  function ipcAnswer(response) {
    var kind = response.headers.get("Zelvo-Reply");
    if (kind === "bytes") return response.arrayBuffer().then(function (b) { return new U8(b); });
    return response.text().then(function (text) {
      if (kind === "json") return parse(text);
      throw text;
    });
  }

  function inPieces(command, body, headers) {
    var name = bodyPrefix + (bodyNames++).toString(36);
    var count = ((body.byteLength + piece - 1) / piece) | 0;
    var next = 0, answer = null, failed = false;
    function lane() {
      if (answer !== null || failed || next >= count) return PromiseType.resolve();
      var i = next++;
      var end = (i + 1) * piece < body.byteLength ? (i + 1) * piece : body.byteLength;
      var h = ipcHeaders(headers, body.byteLength);
      h["Zelvo-Body"] = name;
      h["Zelvo-Piece"] = String(i);
      return ipcRequest(command, h, body.subarray(i * piece, end)).then(function (response) {
        // The first answer that is not "piece" is the call's: the
        // command's reply, or why the body was refused.
        if (answer === null && response.headers.get("Zelvo-Reply") !== "piece") answer = response;
        return lane();
      }, function (e) {
        failed = true;
        throw e;
      });
    }
    return bodyTurn().then(function () {
      var lanes = [];
      for (var k = 0; k < piecesUnderWay && k < count; k++) lanes.push(lane());
      return PromiseType.all(lanes);
    }).then(function () {
      bodyDone();
      if (answer === null) throw "The body of command " + command + " got no reply";
      return ipcAnswer(answer);
    }, function (e) {
      bodyDone();
      throw e;
    });
  }

  function invokeRaw(command, body, headers) {
    if (sendBytes) return viaExtension(command, headers, null, body);
    if (body.byteLength > piece) return inPieces(command, body, headers);
    return ipcRequest(command, ipcHeaders(headers, body.byteLength), body).then(ipcAnswer);
  }

  function invokeForBytes(command, payload, headers) {
    var body = encoder.encode(payload);
    var h = ipcHeaders(headers, body.byteLength);
    h["Zelvo-Payload"] = "json";
    return ipcRequest(command, h, body).then(ipcAnswer);
  }

  function invoke(command, args, options) {
    var headers = options && options.headers ? options.headers : {};
    // A Blob or File is read into bytes and sent as a raw body.
    if (BlobType && args instanceof BlobType)
      return blobBytes.call(args).then(function (buffer) { return invokeRaw(String(command), new U8(buffer), headers); });
    var raw = rawBody(args);
    if (raw) return invokeRaw(String(command), raw, headers);
    var payload;
    try {
      payload = argumentsText(args);
    } catch (e) {
      return PromiseType.reject(e === blobInside ? e : String(e));
    }
    if (byteReplies[String(command)] === true)
      return sendBytes ? viaExtension(String(command), headers, payload, null)
                       : invokeForBytes(String(command), payload, headers);
    var message = { t: token, c: String(command), h: stringify(headers), p: payload };
    return post(message).then(function (reply) {
      if (reply[0] === 0) return parse(reply[1]);
      if (reply[0] === 1) return fromBase64(reply[1]);
      throw reply[1];
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    var entry = function (e) { handler(e); };
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set || set.size === 0) return;
    var value = parse(payload);
    Array.from(set).forEach(function (fn) {
      try {
        fn({ event: event, payload: value });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  Object.defineProperty(window, "__ZELVO__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: false, configurable: false, writable: false
  });
  Object.defineProperty(window, "__ZELVO_DISPATCH__", {
    value: dispatch, enumerable: false, configurable: false, writable: false
  });
})();
)JS";

// Reads `event` and `payload` as free names, so whoever runs it must supply both, the payload as
// JSON text because `dispatch` parses it. The type check makes it do nothing in a page where the
// bridge was not installed. `dispatch` walks a copy of the handler set, so a handler may
// unsubscribe while it runs, and rethrows a handler's exception from a timer so that the remaining
// handlers still get the event.
constexpr std::string_view kDispatchBody = R"JS(var d = window.__ZELVO_DISPATCH__;
if (typeof d === "function") d(event, payload);
)JS";
}  // namespace

// The token lands inside a double-quoted JavaScript string without escaping, so it must hold no
// quote, backslash or line break. The script sends it with each call: as field `t` on the message
// channel, as the Zelvo-Token header on ipc requests, or as an argument to the extension. With an
// empty command list, calls without a body all take the message channel.
std::string bridge_page_script(std::string_view token, const std::vector<std::string>& byte_reply_commands) {
  // The JSON text serves directly as a JavaScript array literal, such as ["a","b"], with quotes
  // and backslashes in the names escaped. A name that is not valid UTF-8 makes `dump` throw.
  const std::string names = nlohmann::json(byte_reply_commands).dump();
  // A body of up to this many bytes goes in one request. Were the size 4, a body of 10 bytes would
  // give (10 + 3) / 4 = 3.25, cut to 3 pieces: bytes 0 to 3, 4 to 7 and 8 to 9. Each piece
  // announces the whole length, 10, not its own.
  const std::string piece = std::to_string(kIpcPieceBytes);
  // Were this 2, a third large body would wait in `bodyTurn`. When one of the first two ends, by
  // success or failure, `bodyDone` passes its place to the longest waiting body and leaves the
  // counter at 2; it counts down only when none waits.
  const std::string bodies = std::to_string(kMaxPiecedBodies);
  std::string out;
  // Adds up all nine parts so that the appends below need no reallocation; a part added there
  // belongs in this sum too.
  out.reserve(kScriptHead.size() + token.size() + kScriptMiddle.size() + names.size() + kScriptTail.size() +
              piece.size() + kScriptBodies.size() + bodies.size() + kScriptPieces.size());
  // The order is fixed: the head stops inside an open string quote, and the next three fragments
  // each stop right after an equals sign, so each value must follow its own fragment.
  out.append(kScriptHead).append(token).append(kScriptMiddle).append(names).append(kScriptTail);
  out.append(piece).append(kScriptBodies).append(bodies).append(kScriptPieces);
  return out;
}

// The view refers to a constant, so it stays valid for the whole run of the program.
std::string_view event_dispatch_body() { return kDispatchBody; }

}  // namespace zelvo::framework
