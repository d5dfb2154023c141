#!/usr/bin/env python3
"""A fault-injecting HTTP proxy in front of an S3-compatible test server (s3rver), loopback only.

    python3 tests/support/s3_fault_proxy.py --upstream http://127.0.0.1:PORT --port-file FILE

It listens on an ephemeral 127.0.0.1 port, writes that port to FILE once it accepts (and prints
"s3 fault proxy listening on 127.0.0.1:PORT"), and forwards
every request byte for byte (the Host and signed headers untouched, so SigV4 still verifies
upstream; path-style addressing, /bucket/key) unless a rule matches.

Control, on the same port, never forwarded:
    PUT    /__faults__   {"rules":[...]}   replaces the rules (their hit counts start at 0)
    DELETE /__faults__                     clears the rules and releases every stalled request
    GET    /__faults__                     {"rules":[{..., "hits":N}], "stalled":N}

A rule: "method" (optional), "key" (optional prefix of the object key, the path after the bucket,
percent-decoded), "suffix" (optional end of that key), "query" (optional substring of the raw query),
"times" (optional: only the first N matches), "action" and, per action:
    status    answer "status" with an S3 XML error whose <Code> is "code"; "after_forward": true
              forwards first (so the request takes effect) and then answers the fault;
              "before_body": true answers as soon as the request's head is in, reading none of
              its body (nor granting a 100 Continue), and closes the connection, as a bucket
              refusing an upload at once does: a client still sending meets a reset; "cut": N
              sends only the first N bytes of the error document, then resets the connection
    reset     close the connection abruptly (RST) with no answer; "after_forward": true as above
    truncate  forward, pass on status and headers (the original Content-Length) and only the first
              "bytes" bytes of the body, then close ("reset": true closes with RST instead)
    stall     hold the request unanswered until the rules are cleared or the client goes away;
              "stage": "after_headers" forwards and sends the status line and headers first,
              "stage": "mid_body" also sends "bytes" bytes of the body
    ack_drop  answer a PUT (or a multipart part / complete) with 200 and a plausible ETag, never
              forwarding it
    drop_keys forward a listing and remove every <Contents> entry whose key starts with one of
              "keys", fixing up <KeyCount>
    listing_size
              forward a listing and set the <Size> of every <Contents> entry whose key starts with
              one of "keys" to "size" (the ETag and the object stay as they are)
    loop_token
              a listing that never ends: the first page (no continuation-token) is forwarded and
              marked truncated with <NextContinuationToken> "token" (default "loop"); a page asked
              for with a token is answered with that same page, never forwarded. "fresh": true
              gives every page a new token ("loop-1", "loop-2", ...), so none repeats
    foreign_keys
              forward a listing and add a <Contents> entry for each of "keys" (whole keys, a store
              prefix included), dated "last_modified" (default 2000-01-01T00:00:00.000Z) with
              "size" (default 1): what a store that ignores the prefix asked for answers
    age_listing
              forward a listing and date every <Contents> entry at "last_modified" (default
              2000-01-01T00:00:00.000Z), so that its objects look older than any grace window
    list_uploads
              answer a ListMultipartUploads request (GET /bucket?uploads) itself with the rule's
              "uploads", [{"key", "upload_id", "initiated"}], those whose key starts with the
              request's prefix; s3rver answers that request "not implemented"
    abort_upload
              answer an AbortMultipartUpload (DELETE key?uploadId=ID) itself: 204 and the upload
              removed from the "uploads" of the list_uploads rule that holds it, or 404
              NoSuchUpload when none does; s3rver does not abort uploads
    opaque_etag
              a store whose entity tags are not the MD5 of the bytes (encrypted objects, other
              stores) and which checks each body against its Content-MD5 as S3 does (s3rver
              checks none): forward, answering every ETag (the header, and the <ETag> of
              completion, copy and listing answers) as another 32-hex value, the same one for
              the same object each time ("-N" suffixes kept); tags of parts named in a completion
              are taken back to s3rver's own. A PUT whose body differs from its Content-MD5 is
              answered 400 BadDigest and not forwarded. "corrupt": true flips one byte of each
              PUT body on its way (forwarded damaged when it carries no Content-MD5)
A "status" rule with "status": 200 answers an <Error> document with a success status, as some
stores do for a DELETE, copy or completion that did not happen.
    swap_body answer a GET with the whole answer (status, headers, body) to a GET of the object
              "from" (a key below the bucket; the request's Range passed on): a store or cache
              in front of it that mixes objects up
    replace_after_cut
              forward a GET, pass on status, headers and the first "bytes" bytes of the body,
              then overwrite the requested object with the bytes of the object "from" and close:
              the object replaced between a cut and its continuation
    error_200 answer a GET with 200 and an S3 XML error document (<Code> "code", default
              InternalError) as its body, never forwarding it
    trickle   forward, pass on status and headers, then the body "bytes" bytes (default 1) every
              "interval_ms" milliseconds (default 500), until it ends or the client goes away
    weak_etag forward, passing the answer on with its ETag header marked weak (W/"<the tag>"),
              as some caches and proxies in front of a store send it
A "status" rule with "trickle_ms" sends its error body chunked, one byte every "trickle_ms"
milliseconds; "endless": true goes on with blanks after the document for as long as the client
reads (with "trickle_ms": 0 as fast as it reads).
"""

import argparse
import asyncio
import base64
import hashlib
import html
import json
import os
import re
import socket
import struct
import sys
import urllib.parse

CONTROL_PATH = "/__faults__"
READ_LIMIT = 1 << 20
CHUNK = 64 * 1024

DEFAULT_CODES = {400: "BadRequest", 403: "AccessDenied", 404: "NoSuchKey", 405: "MethodNotAllowed",
                 409: "Conflict", 500: "InternalError", 501: "NotImplemented", 503: "SlowDown"}
REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
           409: "Conflict", 500: "Internal Server Error", 501: "Not Implemented", 503: "Service Unavailable"}


class Closed(Exception):
    """The connection to the client is to be closed after this request."""


class State:
    def __init__(self):
        self.rules = []
        self.stalled = 0
        self.release = asyncio.Event()
        self.pages = {}  # id(rule) -> the looping page of a loop_token rule
        # opaque_etag: the tag answered for each of s3rver's, and back.
        self.opaque_to_real = {}

    def set_rules(self, rules):
        self.rules = [dict(rule, hits=0) for rule in rules]
        self.pages = {}

    def clear(self):
        self.rules = []
        self.release.set()
        self.release = asyncio.Event()

    def match(self, method, key, query):
        for rule in self.rules:
            if "times" in rule and rule["hits"] >= int(rule["times"]):
                continue
            if "method" in rule and rule["method"].upper() != method.upper():
                continue
            if "key" in rule and not key.startswith(rule["key"]):
                continue
            if "suffix" in rule and not key.endswith(rule["suffix"]):
                continue
            if "query" in rule and rule["query"] not in query:
                continue
            rule["hits"] += 1
            return rule
        return None


class Request:
    def __init__(self, head, method, target, version, headers):
        self.head = head  # the raw request line and headers, forwarded as they came
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # lower-cased name -> value
        path, _, self.query = target.partition("?")
        self.path = path
        parts = path.lstrip("/").split("/", 1)
        self.key = urllib.parse.unquote(parts[1]) if len(parts) > 1 else ""

    def header(self, name):
        return self.headers.get(name, "")

    def wants_close(self):
        conn = self.header("connection").lower()
        return "close" in conn or (self.version == "HTTP/1.0" and "keep-alive" not in conn)


def parse_head(raw):
    lines = raw.decode("latin-1").split("\r\n")
    first = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return first, headers


async def read_request(reader):
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        return None
    first, headers = parse_head(raw)
    if len(first) != 3:
        return None
    return Request(raw, first[0], first[1], first[2], headers)


async def pump_body(reader, headers, sink):
    """Passes one message body, framed by its headers, from reader to sink (an async callable)."""
    if "chunked" in headers.get("transfer-encoding", "").lower():
        while True:
            line = await reader.readuntil(b"\r\n")
            await sink(line)
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while True:
                    trailer = await reader.readuntil(b"\r\n")
                    await sink(trailer)
                    if trailer == b"\r\n":
                        return
            await pump_exactly(reader, size + 2, sink)
    await pump_exactly(reader, int(headers.get("content-length", "0") or "0"), sink)


async def pump_exactly(reader, left, sink):
    """Passes exactly `left` bytes from reader to sink, a chunk at a time."""
    while left:
        data = await reader.read(min(CHUNK, left))
        if not data:
            raise asyncio.IncompleteReadError(b"", left)
        left -= len(data)
        await sink(data)


async def read_body(reader, headers):
    parts = []

    async def keep(data):
        parts.append(data)

    await pump_body(reader, headers, keep)
    return b"".join(parts)


def decoded_payload(request, body):
    """The object bytes of a PUT body, undoing HTTP chunking and the aws-chunked signing frames."""
    if "chunked" in request.header("transfer-encoding").lower():
        body = dechunk(body)
    if "aws-chunked" in request.header("content-encoding").lower() or \
            request.header("x-amz-content-sha256").startswith("STREAMING-"):
        body = dechunk(body)
    return body


def dechunk(body):
    out = bytearray()
    pos = 0
    while pos < len(body):
        end = body.find(b"\r\n", pos)
        if end < 0:
            break
        size = int(body[pos:end].split(b";")[0].strip() or b"0", 16)
        if size == 0:
            break
        out += body[end + 2:end + 2 + size]
        pos = end + 2 + size + 2
    return bytes(out)


def reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


def response(status, headers, body=b""):
    lines = [f"HTTP/1.1 {status} {REASONS.get(status, 'Fault')}"]
    lines += [f"{name}: {value}" for name, value in headers]
    lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def error_body(request, code):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{html.escape(code)}</Code>'
            f"<Message>Injected fault</Message><Resource>{html.escape(request.path)}</Resource>"
            f"<RequestId>fault-proxy</RequestId></Error>").encode()


class Upstream:
    """One exchange with the upstream server on a connection of its own."""

    def __init__(self, host, port):
        self.host = host
        self.port = port

    async def open(self, request, client_reader, client_writer):
        """Sends the request (its body streamed from the client) and reads the final answer's
        head; relays interim 100 Continue answers. Returns (reader, writer, status, raw head, headers)."""
        reader, writer = await asyncio.open_connection(self.host, self.port, limit=READ_LIMIT)
        writer.write(request.head)
        await writer.drain()

        async def to_upstream(data):
            writer.write(data)
            await writer.drain()

        expects = "100-continue" in request.header("expect").lower()
        body_task = None
        if not expects:
            body_task = asyncio.ensure_future(pump_body(client_reader, request.headers, to_upstream))
        try:
            while True:
                raw = await reader.readuntil(b"\r\n\r\n")
                first, headers = parse_head(raw)
                status = int(first[1])
                if status == 100:
                    client_writer.write(raw)
                    await client_writer.drain()
                    if body_task is None:
                        body_task = asyncio.ensure_future(pump_body(client_reader, request.headers, to_upstream))
                    continue
                if 100 < status < 200:
                    continue
                break
        except BaseException:
            if body_task:
                body_task.cancel()
            writer.close()
            raise
        body_complete = True
        if body_task is not None:
            if not body_task.done():
                # A server answers once the body is in; the last write may still be settling.
                await asyncio.wait({body_task}, timeout=2)
            if not body_task.done():
                # The upstream answered before taking the whole body: the client's connection is
                # left mid-message, so it cannot carry another request.
                body_task.cancel()
                body_complete = False
            elif body_task.exception() is not None:
                body_complete = False
        elif expects:
            body_complete = int(request.header("content-length") or "0") == 0
        return reader, writer, status, raw, headers, body_complete


def has_body(request, status):
    return request.method != "HEAD" and status not in (204, 304) and not 100 <= status < 200


def response_framing(headers):
    if "chunked" in headers.get("transfer-encoding", "").lower():
        return "chunked"
    if "content-length" in headers:
        return "length"
    return "close"


async def relay_body(request, status, headers, reader, sink):
    if not has_body(request, status):
        return
    if response_framing(headers) == "close":
        while True:
            data = await reader.read(CHUNK)
            if not data:
                return
            await sink(data)
    await pump_body(reader, headers, sink)


class Proxy:
    def __init__(self, upstream):
        self.state = State()
        parsed = urllib.parse.urlsplit(upstream)
        self.upstream = Upstream(parsed.hostname, parsed.port or 80)

    async def handle(self, reader, writer):
        try:
            while True:
                request = await read_request(reader)
                if request is None:
                    break
                if request.path == CONTROL_PATH or request.path.startswith(CONTROL_PATH + "/"):
                    await self.control(request, reader, writer)
                else:
                    await self.exchange(request, reader, writer)
                if request.wants_close():
                    break
        except Closed:
            pass
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, OSError):
            pass
        finally:
            if not writer.transport.is_closing():
                writer.close()

    async def control(self, request, reader, writer):
        body = await read_body(reader, request.headers)
        if request.method == "PUT":
            try:
                rules = json.loads(body or b"{}").get("rules", [])
                if not isinstance(rules, list) or not all(isinstance(r, dict) and "action" in r for r in rules):
                    raise ValueError("rules must be a list of objects with an action")
            except ValueError as e:
                writer.write(response(400, [("Content-Type", "text/plain")], str(e).encode()))
                await writer.drain()
                return
            self.state.set_rules(rules)
            answer = b'{"ok":true}'
        elif request.method == "DELETE":
            self.state.clear()
            answer = b'{"ok":true}'
        elif request.method == "GET":
            answer = json.dumps({"rules": self.state.rules, "stalled": self.state.stalled}).encode()
        else:
            writer.write(response(405, [("Content-Type", "text/plain")], b"method not allowed"))
            await writer.drain()
            return
        writer.write(response(200, [("Content-Type", "application/json")], answer))
        await writer.drain()

    async def exchange(self, request, reader, writer):
        rule = self.state.match(request.method, request.key, request.query)
        action = rule["action"] if rule else None
        if action is None:
            await self.forward(request, reader, writer)
        elif action == "status":
            status = int(rule.get("status", 500))
            code = rule.get("code") or DEFAULT_CODES.get(status, "InternalError")
            early = bool(rule.get("before_body"))
            if rule.get("after_forward"):
                await self.forward_and_discard(request, reader, writer)
            elif not early:
                await self.drain_request(request, reader, writer)
            body = error_body(request, code) if request.method != "HEAD" else b""
            headers = [("Content-Type", "application/xml"), ("x-amz-request-id", "fault-proxy")]
            if status == 503:
                headers.append(("Retry-After", "1"))
            if "trickle_ms" in rule and request.method != "HEAD":
                await self.trickle_error(reader, writer, status, headers, body, int(rule["trickle_ms"]),
                                         bool(rule.get("endless")))
            data = response(status, headers, body)
            if "cut" in rule:
                writer.write(data[:len(data) - len(body) + int(rule["cut"])])
                await writer.drain()
                reset(writer)
                raise Closed()
            if request.method == "HEAD":
                data = data.replace(b"Content-Length: 0", f"Content-Length: {len(error_body(request, code))}".encode())
            writer.write(data)
            await writer.drain()
            if early:
                # The body left unread makes the close a reset.
                raise Closed()
        elif action == "reset":
            if rule.get("after_forward"):
                await self.forward_and_discard(request, reader, writer)
            reset(writer)
            raise Closed()
        elif action == "truncate":
            await self.forward(request, reader, writer, limit=int(rule.get("bytes", 0)),
                               rst=bool(rule.get("reset")))
        elif action == "stall":
            stage = rule.get("stage", "before")
            if stage == "before":
                await self.stall(reader, writer)
            else:
                limit = int(rule.get("bytes", 0)) if stage == "mid_body" else 0
                await self.forward(request, reader, writer, limit=limit, stall_after=True)
        elif action == "ack_drop":
            body = await self.drain_request(request, reader, writer)
            await self.ack(request, body, writer)
        elif action == "drop_keys":
            await self.forward_listing(request, reader, writer, [str(k) for k in rule.get("keys", [])])
        elif action == "listing_size":
            await self.listing_size(request, reader, writer, rule)
        elif action == "loop_token":
            await self.loop_token(request, reader, writer, rule)
        elif action == "foreign_keys":
            await self.foreign_keys(request, reader, writer, rule)
        elif action == "age_listing":
            await self.age_listing(request, reader, writer, rule)
        elif action == "list_uploads":
            await self.list_uploads(request, reader, writer, rule)
        elif action == "abort_upload":
            await self.abort_upload(request, reader, writer)
        elif action == "opaque_etag":
            await self.opaque_etag(request, reader, writer, bool(rule.get("corrupt")))
        elif action == "swap_body":
            await self.swap_body(request, reader, writer, str(rule["from"]))
        elif action == "replace_after_cut":
            await self.replace_after_cut(request, reader, writer, int(rule.get("bytes", 0)), str(rule["from"]))
        elif action == "error_200":
            await self.error_200(request, reader, writer, rule.get("code") or "InternalError")
        elif action == "trickle":
            await self.trickle(request, reader, writer, int(rule.get("bytes", 1)), int(rule.get("interval_ms", 500)))
        elif action == "weak_etag":
            await self.weak_etag(request, reader, writer)
        else:
            await self.forward(request, reader, writer)

    async def drain_request(self, request, reader, writer):
        """Reads (and returns) the body of a request that is not forwarded, granting a 100 Continue
        the client waits for."""
        if "100-continue" in request.header("expect").lower():
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            await writer.drain()
        return await read_body(reader, request.headers)

    async def forward(self, request, reader, writer, limit=None, rst=False, stall_after=False):
        up_reader, up_writer, status, raw, headers, body_complete = await self.upstream.open(request, reader, writer)
        try:
            writer.write(raw)
            await writer.drain()
            sent = 0

            class Enough(Exception):
                pass

            async def to_client(data):
                nonlocal sent
                if limit is not None and sent + len(data) >= limit:
                    writer.write(data[:limit - sent])
                    sent = limit
                    await writer.drain()
                    raise Enough()
                writer.write(data)
                sent += len(data)
                await writer.drain()

            if limit is not None and limit == 0 and has_body(request, status):
                cut = True
            else:
                cut = False
                try:
                    await relay_body(request, status, headers, up_reader, to_client)
                except Enough:
                    cut = True
        finally:
            up_writer.close()
        if stall_after:
            await self.stall(reader, writer)
        if cut or limit is not None:
            if rst:
                reset(writer)
            raise Closed()
        if not body_complete or response_framing(headers) == "close" or \
                "close" in headers.get("connection", "").lower():
            raise Closed()

    async def forward_and_discard(self, request, reader, writer):
        """Forwards the request so that it takes effect upstream; the answer is thrown away."""
        up_reader, up_writer, status, raw, headers, body_complete = await self.upstream.open(request, reader, writer)
        try:
            async def discard(data):
                pass

            await relay_body(request, status, headers, up_reader, discard)
        finally:
            up_writer.close()
        if not body_complete:
            raise Closed()

    async def forward_listing(self, request, reader, writer, keys):
        await self.forward_rewritten(request, reader, writer, lambda text: drop_contents(text, keys),
                                     dechunk_only_200=True)

    async def forward_rewritten(self, request, reader, writer, rewrite, dechunk_only_200=False):
        """Forwards the request and passes on its answer with the body of a 200 put through
        rewrite (text to text), its length fixed up. A chunked body is unchunked first; with
        dechunk_only_200, only that of a 200."""
        up_reader, up_writer, status, raw, headers, body_complete = await self.upstream.open(request, reader, writer)
        try:
            body = b""
            if has_body(request, status):
                parts = []

                async def keep(data):
                    parts.append(data)

                await relay_body(request, status, headers, up_reader, keep)
                body = b"".join(parts)
                if (status == 200 or not dechunk_only_200) and \
                        "chunked" in headers.get("transfer-encoding", "").lower():
                    body = dechunk(body)
        finally:
            up_writer.close()
        if status == 200 and body:
            body = rewrite(body.decode("utf-8")).encode("utf-8")
        first = raw.split(b"\r\n", 1)[0].decode("latin-1")
        kept = [(k, v) for k, v in raw_headers(raw) if k.lower() not in ("content-length", "transfer-encoding")]
        out = [first] + [f"{k}: {v}" for k, v in kept] + [f"Content-Length: {len(body)}"]
        writer.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + (body if has_body(request, status) else b""))
        await writer.drain()
        if not body_complete:
            raise Closed()

    async def listing_size(self, request, reader, writer, rule):
        keys = [str(k) for k in rule.get("keys", [])]
        size = str(int(rule.get("size", 0)))

        def resize(match):
            entry = match.group(0)
            found = KEY.search(entry)
            key = html.unescape(found.group(1)) if found else ""
            if not any(key.startswith(prefix) for prefix in keys):
                return entry
            return SIZE.sub(f"<Size>{size}</Size>", entry)

        await self.forward_rewritten(request, reader, writer, lambda xml: CONTENTS.sub(resize, xml))

    async def loop_token(self, request, reader, writer, rule):
        fresh = bool(rule.get("fresh"))
        token = str(rule.get("token", "loop"))

        def truncate(xml, n):
            name = f"{token}-{n}" if fresh else token
            xml = TRUNCATED.sub("<IsTruncated>true</IsTruncated>", xml)
            xml = NEXT_TOKEN.sub("", xml)
            return xml.replace("</ListBucketResult>",
                               f"<NextContinuationToken>{html.escape(name)}</NextContinuationToken></ListBucketResult>")

        if "continuation-token=" not in request.query:
            def first_page(xml):
                self.state.pages[id(rule)] = xml
                return truncate(xml, rule["hits"])

            await self.forward_rewritten(request, reader, writer, first_page)
            return
        await self.drain_request(request, reader, writer)
        page = self.state.pages.get(id(rule)) or (
            '<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult><KeyCount>0</KeyCount>'
            "<IsTruncated>false</IsTruncated></ListBucketResult>")
        writer.write(response(200, [("Content-Type", "application/xml")], truncate(page, rule["hits"]).encode("utf-8")))
        await writer.drain()

    async def foreign_keys(self, request, reader, writer, rule):
        stamp = html.escape(str(rule.get("last_modified", OLD_DATE)))
        size = int(rule.get("size", 1))
        entries = "".join(
            f"<Contents><Key>{html.escape(str(key))}</Key><LastModified>{stamp}</LastModified>"
            f"<ETag>&quot;{hashlib.md5(str(key).encode()).hexdigest()}&quot;</ETag><Size>{size}</Size>"
            f"<StorageClass>STANDARD</StorageClass></Contents>"
            for key in rule.get("keys", []))

        def add(xml):
            return xml.replace("</ListBucketResult>", entries + "</ListBucketResult>")

        await self.forward_rewritten(request, reader, writer, add)

    async def age_listing(self, request, reader, writer, rule):
        stamp = html.escape(str(rule.get("last_modified", OLD_DATE)))
        await self.forward_rewritten(request, reader, writer,
                                     lambda xml: LAST_MODIFIED.sub(f"<LastModified>{stamp}</LastModified>", xml))

    async def list_uploads(self, request, reader, writer, rule):
        await self.drain_request(request, reader, writer)
        query = urllib.parse.parse_qs(request.query, keep_blank_values=True)
        prefix = query.get("prefix", [""])[0]
        bucket = request.path.lstrip("/").split("/", 1)[0]
        uploads = "".join(
            f"<Upload><Key>{html.escape(u['key'])}</Key><UploadId>{html.escape(u['upload_id'])}</UploadId>"
            f"<Initiated>{html.escape(u.get('initiated', OLD_DATE))}</Initiated><StorageClass>STANDARD</StorageClass></Upload>"
            for u in rule.get("uploads", []) if u["key"].startswith(prefix))
        xml = (f'<?xml version="1.0" encoding="UTF-8"?>\n<ListMultipartUploadsResult '
               f'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>{html.escape(bucket)}</Bucket>'
               f"<KeyMarker></KeyMarker><UploadIdMarker></UploadIdMarker><Prefix>{html.escape(prefix)}</Prefix>"
               f"<MaxUploads>1000</MaxUploads><IsTruncated>false</IsTruncated>{uploads}</ListMultipartUploadsResult>")
        writer.write(response(200, [("Content-Type", "application/xml")], xml.encode("utf-8")))
        await writer.drain()

    async def abort_upload(self, request, reader, writer):
        await self.drain_request(request, reader, writer)
        upload_id = urllib.parse.parse_qs(request.query, keep_blank_values=True).get("uploadId", [""])[0]
        for rule in self.state.rules:
            if rule.get("action") != "list_uploads":
                continue
            held = rule.get("uploads", [])
            for upload in held:
                if upload["upload_id"] == upload_id and upload["key"] == request.key:
                    held.remove(upload)
                    writer.write(response(204, [("x-amz-request-id", "fault-proxy")]))
                    await writer.drain()
                    return
        body = error_body(request, "NoSuchUpload")
        writer.write(response(404, [("Content-Type", "application/xml")], body))
        await writer.drain()

    async def ack(self, request, body, writer):
        payload = decoded_payload(request, body)
        etag = '"' + hashlib.md5(payload).hexdigest() + '"'
        if request.method == "POST" and "uploadId" in request.query:
            bucket = request.path.lstrip("/").split("/", 1)[0]
            xml = (f'<?xml version="1.0" encoding="UTF-8"?>\n<CompleteMultipartUploadResult>'
                   f"<Location>{html.escape(request.path)}</Location><Bucket>{html.escape(bucket)}</Bucket>"
                   f"<Key>{html.escape(request.key)}</Key><ETag>&quot;{hashlib.md5(payload).hexdigest()}-1&quot;</ETag>"
                   f"</CompleteMultipartUploadResult>").encode()
            writer.write(response(200, [("Content-Type", "application/xml"), ("ETag", etag)], xml))
        else:
            writer.write(response(200, [("ETag", etag), ("x-amz-request-id", "fault-proxy")]))
        await writer.drain()

    def opaque_tag(self, real_hex):
        opaque = hashlib.md5(b"opaque:" + real_hex.encode()).hexdigest()
        self.state.opaque_to_real[opaque] = real_hex
        return opaque

    def opaque_tags_in(self, text):
        """Every tag in a header value or an XML answer's <ETag> elements, made opaque."""
        return ETAG_HEX.sub(lambda m: m.group(1) + self.opaque_tag(m.group(2)), text)

    async def opaque_etag(self, request, reader, writer, corrupt):
        body = await self.drain_request(request, reader, writer)
        framed = "chunked" in request.header("transfer-encoding").lower()
        copy = bool(request.header("x-amz-copy-source"))
        if request.method == "PUT" and not copy:
            if corrupt and body and not framed:
                at = len(body) // 2
                body = body[:at] + bytes([body[at] ^ 0xFF]) + body[at + 1:]
            digest = request.header("content-md5")
            payload = decoded_payload(request, body)
            if digest and base64.b64encode(hashlib.md5(payload).digest()).decode() != digest:
                error = error_body(request, "BadDigest")
                writer.write(response(400, [("Content-Type", "application/xml"), ("x-amz-request-id", "fault-proxy")],
                                      error))
                await writer.drain()
                return
        if request.method == "POST" and "uploadId" in request.query and body and not framed:
            # A completion names the parts by the tags it was given: s3rver knows its own.
            real = self.state.opaque_to_real
            body = ETAG_HEX.sub(lambda m: m.group(1) + real.get(m.group(2), m.group(2)), body.decode("utf-8")).encode()
        status, raw, answer = await self.upstream_whole(request, body)
        first = raw.split(b"\r\n", 1)[0].decode("latin-1")
        headers = []
        for name, value in raw_headers(raw):
            low = name.lower()
            if low == "etag":
                value = self.opaque_tags_in(value)
            if has_body(request, status) and low in ("content-length", "transfer-encoding"):
                continue
            headers.append((name, value))
        xml_answer = (request.method == "POST" and "uploadId" in request.query) or copy or \
            (request.method == "GET" and "list-type" in request.query)
        if xml_answer and answer:
            answer = self.opaque_tags_in(answer.decode("utf-8")).encode("utf-8")
        out = [first] + [f"{k}: {v}" for k, v in headers]
        if has_body(request, status):
            out.append(f"Content-Length: {len(answer)}")
        else:
            answer = b""
        writer.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + answer)
        await writer.drain()

    async def upstream_whole(self, request, body):
        """Sends a request with the given body upstream and reads the whole final answer.
        Returns (status, raw head, body without its framing)."""
        up_reader, up_writer = await asyncio.open_connection(self.upstream.host, self.upstream.port, limit=READ_LIMIT)
        try:
            up_writer.write(request.head + body)
            await up_writer.drain()
            while True:
                raw = await up_reader.readuntil(b"\r\n\r\n")
                first, headers = parse_head(raw)
                status = int(first[1])
                if not 100 <= status < 200:
                    break
            parts = []

            async def keep(data):
                parts.append(data)

            await relay_body(request, status, headers, up_reader, keep)
            answer = b"".join(parts)
            if "chunked" in headers.get("transfer-encoding", "").lower():
                answer = dechunk(answer)
        finally:
            up_writer.close()
        return status, raw, answer

    async def plain(self, method, key, headers=(), body=b""):
        """An unsigned request of the proxy's own on the bucket of `key`'s path (s3rver takes
        them); its status, raw head, headers and whole body."""
        up_reader, up_writer = await asyncio.open_connection(self.upstream.host, self.upstream.port, limit=READ_LIMIT)
        try:
            lines = [f"{method} {urllib.parse.quote(key)} HTTP/1.1", f"Host: {self.upstream.host}:{self.upstream.port}",
                     "Connection: close", f"Content-Length: {len(body)}"] + [f"{k}: {v}" for k, v in headers]
            up_writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
            await up_writer.drain()
            raw = await up_reader.readuntil(b"\r\n\r\n")
            first, answer_headers = parse_head(raw)
            parts = []

            async def keep(data):
                parts.append(data)

            status = int(first[1])
            probe = Request(raw, method, key, "HTTP/1.1", {})
            await relay_body(probe, status, answer_headers, up_reader, keep)
            data = b"".join(parts)
            if "chunked" in answer_headers.get("transfer-encoding", "").lower():
                data = dechunk(data)
            return status, raw, answer_headers, data
        finally:
            up_writer.close()

    def bucket_path(self, request, key):
        return "/" + request.path.lstrip("/").split("/", 1)[0] + "/" + key

    async def swap_body(self, request, reader, writer, other):
        await self.drain_request(request, reader, writer)
        headers = [("Range", request.header("range"))] if request.header("range") else []
        status, raw, answer_headers, body = await self.plain("GET", self.bucket_path(request, other), headers)
        first = raw.split(b"\r\n", 1)[0].decode("latin-1")
        kept = [(k, v) for k, v in raw_headers(raw)
                if k.lower() not in ("content-length", "transfer-encoding", "connection", "keep-alive")]
        out = [first] + [f"{k}: {v}" for k, v in kept] + [f"Content-Length: {len(body)}"]
        writer.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body)
        await writer.drain()

    async def replace_after_cut(self, request, reader, writer, limit, other):
        up_reader, up_writer, status, raw, headers, body_complete = await self.upstream.open(request, reader, writer)
        try:
            writer.write(raw)
            await writer.drain()
            left = limit
            while left > 0:
                data = await up_reader.read(min(CHUNK, left))
                if not data:
                    break
                left -= len(data)
                writer.write(data)
                await writer.drain()
        finally:
            up_writer.close()
        _, _, _, replacement = await self.plain("GET", self.bucket_path(request, other))
        await self.plain("PUT", request.path, body=replacement)
        raise Closed()

    async def error_200(self, request, reader, writer, code):
        await self.drain_request(request, reader, writer)
        writer.write(response(200, [("Content-Type", "application/xml"), ("x-amz-request-id", "fault-proxy")],
                              error_body(request, code)))
        await writer.drain()

    async def trickle(self, request, reader, writer, size, interval_ms):
        up_reader, up_writer, status, raw, headers, body_complete = await self.upstream.open(request, reader, writer)
        try:
            writer.write(raw)
            await writer.drain()
            body = []

            async def keep(data):
                body.append(data)

            await relay_body(request, status, headers, up_reader, keep)
        finally:
            up_writer.close()
        data = b"".join(body)
        gone = asyncio.ensure_future(until_eof(reader))
        try:
            for start in range(0, len(data), max(1, size)):
                if gone.done():
                    break
                writer.write(data[start:start + max(1, size)])
                await writer.drain()
                await asyncio.wait({gone}, timeout=interval_ms / 1000)
        finally:
            gone.cancel()
        raise Closed()

    async def trickle_error(self, reader, writer, status, headers, body, interval_ms, endless):
        """Answers `status` with a chunked error body sent one byte every `interval_ms` (endless:
        blanks after the document, for as long as the client reads; with no interval, as fast as
        it reads). Closes the connection after."""
        head = [f"HTTP/1.1 {status} {REASONS.get(status, 'Fault')}"] + [f"{k}: {v}" for k, v in headers]
        head.append("Transfer-Encoding: chunked")
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        gone = asyncio.ensure_future(until_eof(reader))
        try:
            await writer.drain()
            at = 0
            while not gone.done() and (endless or at < len(body)):
                if at < len(body):
                    piece = body[at:at + 1]
                else:
                    piece = b" " * (1 if interval_ms else CHUNK)
                at += 1
                writer.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                await writer.drain()
                if interval_ms:
                    await asyncio.wait({gone}, timeout=interval_ms / 1000)
                else:
                    await asyncio.sleep(0)
            if not gone.done():
                writer.write(b"0\r\n\r\n")
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            gone.cancel()
        raise Closed()

    async def weak_etag(self, request, reader, writer):
        """Forwards and passes the answer on with its ETag header marked weak (W/"...")."""
        up_reader, up_writer, status, raw, headers, body_complete = await self.upstream.open(request, reader, writer)
        try:
            writer.write(re.sub(rb'(?im)^(etag:[ \t]*)"', rb'\1W/"', raw))
            await writer.drain()

            async def to_client(data):
                writer.write(data)
                await writer.drain()

            await relay_body(request, status, headers, up_reader, to_client)
        finally:
            up_writer.close()
        if not body_complete or response_framing(headers) == "close" or \
                "close" in headers.get("connection", "").lower():
            raise Closed()

    async def stall(self, reader, writer):
        """Holds the exchange until the rules are cleared or the client goes away; then closes."""
        release = self.state.release
        self.state.stalled += 1
        try:
            gone = asyncio.ensure_future(until_eof(reader))
            released = asyncio.ensure_future(release.wait())
            done, pending = await asyncio.wait({gone, released}, return_when=asyncio.FIRST_COMPLETED)
            for task in pending:
                task.cancel()
        finally:
            self.state.stalled -= 1
        raise Closed()


async def until_eof(reader):
    try:
        while await reader.read(CHUNK):
            pass
    except (ConnectionError, OSError):
        pass


def raw_headers(raw):
    out = []
    for line in raw.decode("latin-1").split("\r\n")[1:]:
        if line:
            name, _, value = line.partition(":")
            out.append((name.strip(), value.strip()))
    return out


CONTENTS = re.compile(r"<Contents>.*?</Contents>", re.S)
# The hex part of an entity tag: in a header value ("…", W/"…") or an <ETag> element, quoted
# or with &quot;.
ETAG_HEX = re.compile(r'((?:^|<ETag>)(?:W/)?(?:"|&quot;|&#34;)?)([0-9a-fA-F]{32})')
KEY = re.compile(r"<Key>(.*?)</Key>", re.S)
KEY_COUNT = re.compile(r"<KeyCount>(\d+)</KeyCount>")
SIZE = re.compile(r"<Size>\d*</Size>")
TRUNCATED = re.compile(r"<IsTruncated>\w*</IsTruncated>")
NEXT_TOKEN = re.compile(r"<NextContinuationToken>.*?</NextContinuationToken>", re.S)
LAST_MODIFIED = re.compile(r"<LastModified>.*?</LastModified>", re.S)
OLD_DATE = "2000-01-01T00:00:00.000Z"


def drop_contents(xml, keys):
    removed = 0

    def keep_or_drop(match):
        nonlocal removed
        found = KEY.search(match.group(0))
        key = html.unescape(found.group(1)) if found else ""
        if any(key.startswith(prefix) for prefix in keys):
            removed += 1
            return ""
        return match.group(0)

    xml = CONTENTS.sub(keep_or_drop, xml)
    return KEY_COUNT.sub(lambda m: f"<KeyCount>{max(0, int(m.group(1)) - removed)}</KeyCount>", xml)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    proxy = Proxy(args.upstream)
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", 0, limit=READ_LIMIT)
    port = server.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, args.port_file)
    # Also told on stdout, for starters that wait for a line rather than a file.
    print(f"s3 fault proxy listening on 127.0.0.1:{port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
