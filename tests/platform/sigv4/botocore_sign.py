#!/usr/bin/python3
"""Signs requests with botocore (Debian's python3-botocore) at a frozen time, as an independent
check of our SigV4 signer. Input: a JSON file with {"time", "access_key", "secret_key", "region",
"requests": [{"method", "url", "params", "headers", "body", "presign"}]}, url without query,
params as [[name, value]] (value null for a bare name). Output: one JSON list of the
Authorization header or the presigned URL, in order."""
import datetime
import json
import sys
from unittest import mock

import botocore.auth
import botocore.awsrequest
import botocore.credentials

spec = json.load(open(sys.argv[1]))
fixed = datetime.datetime.strptime(spec["time"], "%Y%m%dT%H%M%SZ")


class Frozen(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return fixed


creds = botocore.credentials.Credentials(spec["access_key"], spec["secret_key"])
out = []
with mock.patch.object(botocore.auth.datetime, "datetime", Frozen):
    for r in spec["requests"]:
        params = {k: ("" if v is None else v) for k, v in r["params"]}
        req = botocore.awsrequest.AWSRequest(
            method=r["method"], url=r["url"], headers=r["headers"], data=r["body"].encode(), params=params
        )
        if r.get("presign"):
            botocore.auth.S3SigV4QueryAuth(creds, "s3", spec["region"], expires=r["presign"]).add_auth(req)
            out.append(req.prepare().url)
        else:
            botocore.auth.S3SigV4Auth(creds, "s3", spec["region"]).add_auth(req)
            out.append(req.headers["Authorization"])
print(json.dumps(out))
