"""Crawls the OPDS catalogue the way an e-reader does (support/opds_walk.py) and downloads the
first EPUB acquisition link it meets.

usage: opds_crawl.py ROOT_URL USER PASSWORD OUT_DIR
Prints one JSON object: feeds crawled, distinct entry titles, the downloaded file's path.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from opds_walk import Walk  # noqa: E402

root, user, password, out = sys.argv[1:5]
os.makedirs(out, exist_ok=True)
try:
    walk = Walk(root, user, password).crawl()
except AssertionError as e:
    raise SystemExit(str(e))
downloaded = None
for _, href, kind in walk.acquisitions():
    if "epub" in kind:
        status, _, data = walk.fetch(href)
        if status != 200:
            raise SystemExit(f"{href}: download answered {status}")
        downloaded = os.path.join(out, "downloaded.epub")
        with open(downloaded, "wb") as f:
            f.write(data)
        break
print(json.dumps({"feeds": len(walk.feeds), "entries": len(walk.titles()), "titles": walk.titles(),
                  "downloaded": downloaded}))
