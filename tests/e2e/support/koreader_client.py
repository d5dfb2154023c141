"""KOReader's progress-sync plug-in, written from the protocol: the account name in
x-auth-user, the MD5 of the password as 32 hex digits in x-auth-key, JSON bodies with document,
progress, percentage (a fraction), device, device_id and timestamp.

The document id a device computes by default is the sampled MD5 of the file: 1,024 bytes at 0
and at 1024 * 4^k for k = 0..10, up to the end of the file.
"""

import hashlib
import http.client
import json
import time


def partial_md5_of(data):
    digest = hashlib.md5()
    for offset in [0] + [1024 << (2 * k) for k in range(11)]:
        if offset >= len(data):
            break
        digest.update(data[offset:offset + 1024])
    return digest.hexdigest()


def partial_md5(path):
    with open(path, "rb") as f:
        return partial_md5_of(f.read())


class KOReaderClient:
    """The sync plug-in's side of the protocol."""

    def __init__(self, port, user, password=None, key=None):
        self.port = port
        self.user = user
        self.key = key if key is not None else hashlib.md5(password.encode()).hexdigest()

    def call(self, method, path, body=None, auth=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Accept": "application/vnd.koreader.v1+json"}
        if auth:
            # The plug-in sends the name as typed, in UTF-8 bytes (a str would go out as Latin-1).
            headers["x-auth-user"] = self.user.encode() if isinstance(self.user, str) else self.user
            headers["x-auth-key"] = self.key
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn.request(method, "/api/koreader" + path, body=data, headers=headers)
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        return resp.status, resp, raw

    def authorize(self):
        return self.call("GET", "/users/auth")

    def pull(self, document):
        return self.call("GET", "/syncs/progress/" + document)

    def takes_pulled_position(self, answer, device="Kobo Libra", device_id="A1B2C3"):
        """Whether the plug-in moves to a pulled position: it stays put, saying "Latest progress is
        coming from this device", when the record names its own device and device id."""
        return not (answer.get("device") == device and answer.get("device_id") == device_id)

    def push(self, document, progress=None, percentage=None, device="Kobo Libra", device_id="A1B2C3"):
        body = {"document": document, "timestamp": int(time.time())}
        for key, value in (("progress", progress), ("percentage", percentage), ("device", device),
                           ("device_id", device_id)):
            if value is not None:
                body[key] = value
        return self.call("PUT", "/syncs/progress", body)
