"""Every relative link of README.md and of every page under docs/ names a file of the checkout,
and every anchor (`page.md#heading`, `#heading`) names a heading of the page it points into, as
the heading's anchor is made: lower case, the characters other than letters, digits, blanks,
dashes and underscores dropped, each blank a dash, and a repeated heading numbered `-1`, `-2`.
Links inside code (indented blocks and `code spans`) are not links.

    links_test.py
"""

import glob
import os
import re
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} +(.+?) *#* *$")


def pages():
    return [os.path.join(ROOT, "README.md")] + sorted(
        glob.glob(os.path.join(ROOT, "docs", "**", "*.md"), recursive=True))


def slug(heading):
    return re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")


def prose_lines(text, blank_spans=True):
    """The lines of a page outside its code blocks, code spans blanked."""
    out, previous_blank, in_block = [], True, False
    for line in text.splitlines():
        indented = line.startswith("    ") and not line.lstrip().startswith(("-", "*", "|"))
        if in_block and (indented or not line.strip()):
            continue
        in_block = False
        if indented and previous_blank and not re.match(r"\s*[0-9]+\. ", line):
            in_block = True
            continue
        out.append(re.sub(r"`[^`]*`", "``", line) if blank_spans else line)
        previous_blank = not line.strip()
    return out


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    seen, out = {}, set()
    for line in prose_lines(text, blank_spans=False):
        match = HEADING.match(line)
        if not match:
            continue
        name = slug(match.group(1))
        count = seen.get(name, 0)
        seen[name] = count + 1
        out.add(name if count == 0 else f"{name}-{count}")
    return out


class DocLinks(unittest.TestCase):
    def test_every_relative_link_and_anchor_resolves(self):
        checked = 0
        for page in pages():
            with open(page, encoding="utf-8") as f:
                lines = prose_lines(f.read())
            name = os.path.relpath(page, ROOT)
            for number, line in enumerate(lines, 1):
                for target in LINK.findall(line):
                    parts = urllib.parse.urlsplit(target)
                    if parts.scheme:
                        continue  # a page elsewhere (https:, mailto:)
                    with self.subTest(page=name, link=target):
                        self.assertFalse(target.startswith("/"), "an absolute path resolves in no checkout")
                        file = page if not parts.path else os.path.normpath(
                            os.path.join(os.path.dirname(page), urllib.parse.unquote(parts.path)))
                        self.assertTrue(os.path.isfile(file), f"{target} names no file")
                        if parts.fragment and file.endswith(".md"):
                            self.assertIn(parts.fragment, anchors(file), f"{target} names no heading")
                        checked += 1
        self.assertGreater(checked, 20, "the pages hold links")

    def test_both_lists_of_pages_name_every_page(self):
        # README.md's list and docs/README.md's: a page added to docs/ and missing from either
        # is a page a reader of that list never finds.
        docs = os.path.join(ROOT, "docs")
        every = {os.path.relpath(p, docs) for p in glob.glob(os.path.join(docs, "*", "*.md"))}
        for index, base in ((os.path.join(ROOT, "README.md"), ROOT), (os.path.join(docs, "README.md"), docs)):
            with open(index, encoding="utf-8") as f:
                linked = {os.path.relpath(os.path.normpath(os.path.join(base, t)), docs)
                          for line in prose_lines(f.read()) for t in LINK.findall(line)
                          if not urllib.parse.urlsplit(t).scheme}
            with self.subTest(index=os.path.relpath(index, ROOT)):
                self.assertEqual(sorted(every - linked), [], "pages the list leaves out")

    def test_the_anchor_of_a_heading(self):
        rows = [
            ("## The object store (S3-compatible backend)", "the-object-store-s3-compatible-backend"),
            ("## Live events over `/ws`", "live-events-over-ws"),
            ("# How to back up and restore", "how-to-back-up-and-restore"),
        ]
        for heading, expected in rows:
            with self.subTest(heading=heading):
                self.assertEqual(slug(HEADING.match(heading).group(1)), expected)


if __name__ == "__main__":
    unittest.main()
