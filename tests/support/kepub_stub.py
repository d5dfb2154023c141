#!/usr/bin/env python3
"""A stand-in for the outside EPUB-to-KEPUB converter, for tests.

Called as the real one is: `INPUT -o OUTDIR [--hyphenate]`, or `--version`. It wraps the text
of every paragraph of every XHTML document in koboSpan elements, one per sentence, with ids
"kobo.P.S" (P counts the paragraphs of the document, S the sentences of the paragraph), and
writes OUTDIR/<name>.kepub.epub.

Its behaviour comes from stub.json beside this script (the converter gets no environment
worth reading): {"version": "...", "mode": "ok" | "fail" | "empty" | "slow" | "silent-slow" | "gate" | "hung", "log": PATH}.
In "gate" mode it converts once the file named by "gate" exists (at most "seconds" later). In
"hung" mode every run, --version included, ignores SIGINT, SIGTERM and SIGHUP, starts a child of
its own that sleeps as long, appends "PID CHILD-PID" to the file named by "pids", and sleeps
"seconds" (600 by default): only SIGKILL of its process group ends it early.
Each run appends one JSON line {"argv": [...], "env": [names], "cwd": ...} to the log.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.realpath(__file__))


def load_config():
    path = os.path.join(HERE, "stub.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


PARAGRAPH = re.compile(r"(<p(?:\s[^>]*)?>)(.*?)(</p>)", re.S)
SENTENCE_END = re.compile(r"(?<=[.!?])\s+")


def add_spans(text):
    counter = [0]

    def paragraph(match):
        counter[0] += 1
        inner = match.group(2)
        if not inner.strip():
            return match.group(0)
        pieces = [inner] if "<" in inner else [s for s in SENTENCE_END.split(inner) if s]
        spans = " ".join(
            '<span class="koboSpan" id="kobo.%d.%d">%s</span>' % (counter[0], i + 1, piece)
            for i, piece in enumerate(pieces)
        )
        return match.group(1) + spans + match.group(3)

    return PARAGRAPH.sub(paragraph, text)


def convert(source, out_dir):
    base = os.path.basename(source)
    stem = base[:-5] if base.lower().endswith(".epub") else base
    target = os.path.join(out_dir, stem + ".kepub.epub")
    with zipfile.ZipFile(source) as zin, zipfile.ZipFile(target, "w") as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename.lower().endswith((".xhtml", ".html", ".htm")):
                data = add_spans(data.decode("utf-8")).encode("utf-8")
            method = zipfile.ZIP_STORED if info.filename == "mimetype" else zipfile.ZIP_DEFLATED
            zout.writestr(zipfile.ZipInfo(info.filename, date_time=info.date_time), data, compress_type=method)


def hang(config):
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
    seconds = str(config.get("seconds", 600))
    child = subprocess.Popen(["sleep", seconds], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    with open(config["pids"], "a", encoding="utf-8") as pids:
        pids.write(f"{os.getpid()} {child.pid}\n")
    time.sleep(float(seconds))
    return 0


def main():
    config = load_config()
    if config.get("log"):
        with open(config["log"], "a", encoding="utf-8") as log:
            log.write(json.dumps({"argv": sys.argv[1:], "env": sorted(os.environ), "cwd": os.getcwd()}) + "\n")
    args = sys.argv[1:]
    if config.get("mode") == "hung":
        return hang(config)
    if args == ["--version"]:
        print(config.get("version", "v0.0.0-stub"))
        return 0
    mode = config.get("mode", "ok")
    if mode == "fail":
        sys.stderr.write("stub converter: refusing on purpose\n")
        return 3
    if mode == "slow":
        time.sleep(float(config.get("seconds", 30)))
    if mode == "silent-slow":
        # Outputs closed early, still running: only the time limit can end it.
        os.close(1)
        os.close(2)
        time.sleep(float(config.get("seconds", 30)))
    if mode == "gate":
        deadline = time.monotonic() + float(config.get("seconds", 60))
        while not os.path.exists(config.get("gate", "")) and time.monotonic() < deadline:
            time.sleep(0.02)
    if len(args) < 3 or args[1] != "-o":
        sys.stderr.write("usage: INPUT -o OUTDIR [--hyphenate]\n")
        return 2
    if mode == "empty":
        return 0
    convert(args[0], args[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
