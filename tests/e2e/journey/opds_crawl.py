"""Crawls the OPDS catalogue the way an e-reader does: from the root feed, following the
navigation and acquisition feeds of the same server (bounded), with HTTP Basic credentials,
every feed parsed by feedparser. Downloads the first EPUB acquisition link it meets.

usage: opds_crawl.py ROOT_URL USER PASSWORD OUT_DIR
Prints one JSON object: feeds crawled, distinct entry titles, the downloaded file's path.
"""

import base64
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

import feedparser

MAX_FEEDS = 40
root, user, password, out = sys.argv[1:5]
os.makedirs(out, exist_ok=True)
auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
origin = urllib.parse.urlsplit(root)[:2]


def fetch(url):
    req = urllib.request.Request(url, headers={"Authorization": auth})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        raise SystemExit(f"{url}: status {e.code}: {e.read()[:300]!r}")


queue, seen, titles, downloaded, feeds = [root], set(), set(), None, 0
while queue and feeds < MAX_FEEDS:
    url = queue.pop(0)
    if url in seen:
        continue
    seen.add(url)
    status, ctype, body = fetch(url)
    if status != 200 or "xml" not in ctype:
        raise SystemExit(f"{url}: status {status}, content type {ctype!r}")
    feed = feedparser.parse(body)
    if feed.bozo:
        raise SystemExit(f"{url}: not a well-formed feed: {feed.bozo_exception}")
    feeds += 1
    for entry in feed.entries:
        acquisitions = [l for l in entry.get("links", []) if "opds-spec.org/acquisition" in l.get("rel", "")]
        if acquisitions:
            titles.add(entry.get("title", ""))
        for link in entry.get("links", []):
            target = urllib.parse.urljoin(url, link.get("href", ""))
            if urllib.parse.urlsplit(target)[:2] != origin:
                continue
            kind = link.get("type", "")
            if "opds-catalog" in kind or "atom+xml" in kind:
                queue.append(target)
            elif downloaded is None and "opds-spec.org/acquisition" in link.get("rel", "") and "epub" in kind:
                status, _, data = fetch(target)
                if status != 200:
                    raise SystemExit(f"{target}: download answered {status}")
                downloaded = os.path.join(out, "downloaded.epub")
                with open(downloaded, "wb") as f:
                    f.write(data)
    for link in feed.feed.get("links", []):
        if link.get("rel") == "next":
            queue.append(urllib.parse.urljoin(url, link["href"]))

print(json.dumps({"feeds": feeds, "entries": len(titles), "titles": sorted(titles), "downloaded": downloaded}))
