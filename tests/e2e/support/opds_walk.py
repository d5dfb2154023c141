"""An e-reader's walk of an OPDS catalogue: from the root feed, following the navigation and
acquisition feeds of the same server (bounded), with HTTP Basic credentials, every feed parsed by
feedparser (Debian's python3-feedparser, so run by /usr/bin/python3).
"""

import base64
import urllib.error
import urllib.parse
import urllib.request

import feedparser

MAX_FEEDS = 40


class Walk:
    def __init__(self, root, user, password):
        self.root = root
        self.auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self.origin = urllib.parse.urlsplit(root)[:2]
        self.feeds = []  # (url, parsed feed)
        # Entries carrying an acquisition link: title, authors, links (absolute hrefs, rel, type).
        self.entries = []

    def fetch(self, url):
        """Status, content type and body; an HTTP error status is answered, not raised."""
        req = urllib.request.Request(url, headers={"Authorization": self.auth})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.headers.get("Content-Type", ""), r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type", ""), e.read()

    def feed(self, url):
        status, ctype, body = self.fetch(url)
        if status != 200 or "xml" not in ctype:
            raise AssertionError(f"{url}: status {status}, content type {ctype!r}: {body[:300]!r}")
        parsed = feedparser.parse(body)
        if parsed.bozo:
            raise AssertionError(f"{url}: not a well-formed feed: {parsed.bozo_exception}")
        return parsed

    def crawl(self, max_feeds=MAX_FEEDS):
        queue, seen = [self.root], set()
        while queue and len(self.feeds) < max_feeds:
            url = queue.pop(0)
            if url in seen:
                continue
            seen.add(url)
            parsed = self.feed(url)
            self.feeds.append((url, parsed))
            for entry in parsed.entries:
                links = [dict(link, href=urllib.parse.urljoin(url, link.get("href", "")))
                         for link in entry.get("links", [])]
                if any("opds-spec.org/acquisition" in link.get("rel", "") for link in links):
                    self.entries.append({"title": entry.get("title", ""), "id": entry.get("id", ""),
                                         "authors": [a.get("name", "") for a in entry.get("authors", [])],
                                         "links": links})
                for link in links:
                    kind = link.get("type", "")
                    if urllib.parse.urlsplit(link["href"])[:2] == self.origin and \
                            ("opds-catalog" in kind or "atom+xml" in kind):
                        queue.append(link["href"])
            for link in parsed.feed.get("links", []):
                if link.get("rel") == "next":
                    queue.append(urllib.parse.urljoin(url, link["href"]))
        return self

    def titles(self):
        return sorted({e["title"] for e in self.entries})

    def acquisitions(self):
        """Every acquisition link met: (entry title, href, type)."""
        return [(e["title"], link["href"], link.get("type", "")) for e in self.entries for link in e["links"]
                if "opds-spec.org/acquisition" in link.get("rel", "")]
