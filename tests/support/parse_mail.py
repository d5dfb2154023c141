"""Reads a mail file with Python's email package and prints what a mail client would see, as
JSON: the top-level headers (decoded), defects, and each part's type, charset, disposition,
file name, and decoded bytes (base64). "plain_filename" and "plain_name" are what a receiver
that knows no RFC 2231 reads: the plain "filename" of Content-Disposition and "name" of
Content-Type, null when the part has none."""
import base64
import email
import json
import sys
from email import policy

raw = open(sys.argv[1], "rb").read()
msg = email.message_from_bytes(raw, policy=policy.default)
out = {
    "headers": [[name, str(value)] for name, value in msg.items()],
    "defects": [type(d).__name__ for d in msg.defects],
    "multipart": msg.is_multipart(),
    "to": [a.addr_spec for a in msg["To"].addresses] if msg["To"] else [],
    "from": [a.addr_spec for a in msg["From"].addresses] if msg["From"] else [],
    "parts": [],
}

def plain_param(part, header, key):
    for name, value in part.get_params(header=header, failobj=[], unquote=True):
        if name.lower() == key and isinstance(value, str):
            return value
    return None


legacy = email.message_from_bytes(raw, policy=policy.compat32)
legacy_parts = legacy.get_payload() if legacy.is_multipart() else []
if msg.is_multipart():
    for index, part in enumerate(msg.iter_parts()):
        old = legacy_parts[index]
        out["parts"].append({
            "type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "headers": [name for name, _ in part.items()],
            "defects": [type(d).__name__ for d in part.defects],
            "bytes": base64.b64encode(part.get_payload(decode=True)).decode(),
            "plain_filename": plain_param(old, "content-disposition", "filename"),
            "plain_name": plain_param(old, "content-type", "name"),
        })
print(json.dumps(out))
