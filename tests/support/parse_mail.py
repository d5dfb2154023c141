"""Reads a mail file with Python's email package and prints what a mail client would see, as
JSON: the top-level headers (decoded), defects, and each part's type, charset, disposition,
file name, and decoded bytes (base64)."""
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
if msg.is_multipart():
    for part in msg.iter_parts():
        out["parts"].append({
            "type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "headers": [name for name, _ in part.items()],
            "defects": [type(d).__name__ for d in part.defects],
            "bytes": base64.b64encode(part.get_payload(decode=True)).decode(),
        })
print(json.dumps(out))
