#!/usr/bin/env python3
"""What one request's heavy work costs a served instance, against the same server idle.

usage: bounds_bench.py FOLIOARK_BIN [regenerations=20] [readers=16]

Fixtures are made here as the end-to-end test makes them (tests/e2e/bounds): a CBZ of one small
page and nine pages of 50 MiB of zeros, a solid CB7 of one small page and twelve such
pages, and twenty comics with a 6000x6000 cover. Figures:
- Kobo conversion of the CBZ: peak resident set growth (VmHWM after clearing), against the bytes
  the pages inflate to; the ratio is growth / inflated.
- REGENERATIONS cover regenerations at once: the most children at once, their summed resident
  sets at the peak, and the wall time.
- READERS reads at once of the CB7's first page and of its last page within the budget (page
  11), with the server's CPU seconds per read; meanwhile another user's catalogue request, whose
  latency is set against the same request on the idle server (the ratio).
"""

import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "bounds"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "support"))
import bounded_work_e2e_test as e2e  # noqa: E402
import served  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "support"))
from wrk_bench import cpu_seconds  # noqa: E402

MiB = 1024 * 1024


def children_rss(pid):
    total = 0
    for child in e2e.children(pid):
        try:
            total += int(e2e.status_of(child)["VmRSS"].split()[0]) * 1024
        except (OSError, KeyError):
            pass
    return total


def timed(call):
    started = time.monotonic()
    result = call()
    return result, time.monotonic() - started


def main():
    e2e.EXE = os.path.abspath(sys.argv[1])
    regenerations = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    readers = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    bench = e2e.Bounds
    bench.setUpClass()
    try:
        t = bench()
        s, pid = bench.s, bench.pid
        # The idle server first: the catalogue request alone.
        idle = min(timed(t.catalogue_answers)[1] for _ in range(20))

        # Kobo conversion.
        book = t.book("zeros.cbz")
        e2e.reset_peak_rss(pid)
        before = e2e.peak_rss(pid)
        (status, _, _), seconds = timed(lambda: t.kobo_download(book))
        grown = e2e.peak_rss(pid) - before
        inflated = 9 * e2e.PAGE
        print(f"kobo conversion: status {status}, {seconds:.2f} s, peak RSS grew {grown / MiB:.1f} MiB for "
              f"{inflated / MiB:.0f} MiB inflated; ratio {grown / inflated:.3f}")

        # Cover regenerations at once.
        books = [t.book(f"large-cover-{i:02}.cbz") for i in range(20)][:regenerations]
        peak_children_rss = [0]

        def regenerate(b):
            return lambda: s.api("POST", f"/api/v1/books/{b}/regenerate-cover", token=bench.admin)[0]

        with e2e.Watch(pid) as watch:
            sampler_stop = [False]

            def sample():
                while not sampler_stop[0]:
                    peak_children_rss[0] = max(peak_children_rss[0], children_rss(pid))
                    time.sleep(0.01)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            results, seconds = timed(lambda: e2e.parallel([regenerate(b) for b in books]))
            sampler_stop[0] = True
            sampler.join(timeout=10)
        print(f"cover regenerations: {len(books)} at once, statuses {sorted(set(map(str, results)))}, {seconds:.2f} s, "
              f"at most {watch.most} children, their RSS at most {peak_children_rss[0] / MiB:.0f} MiB")

        # Solid CB7 pages.
        book = t.book("solid.cb7")
        for number in (1, 11):
            cpu = cpu_seconds(pid)
            (status, _, _), seconds = timed(lambda: t.page(book, number))
            print(f"cb7 page {number}: status {status}, {seconds * 1000:.0f} ms, server CPU {cpu_seconds(pid) - cpu:.2f} s")
        cpu = cpu_seconds(pid)

        def catalogue_meanwhile():
            time.sleep(0.05)
            return timed(t.catalogue_answers)

        results, seconds = timed(lambda: e2e.parallel([lambda: t.page(book, 11)[0]] * readers + [catalogue_meanwhile]))
        loaded = results[-1][1]
        print(f"cb7 page 11 x{readers} at once: {seconds:.2f} s, server CPU {cpu_seconds(pid) - cpu:.2f} s; "
              f"another user's catalogue {loaded * 1000:.1f} ms against {idle * 1000:.1f} ms idle; ratio {loaded / idle:.1f}")

        # The hostile corpus through file-metadata.
        def file_metadata(b):
            return lambda: s.http("GET", f"/api/v1/books/{b}/file-metadata",
                                  headers={"Authorization": "Bearer " + bench.reader}, timeout=600)

        for name in bench.corpus:
            cpu = cpu_seconds(pid)
            (status, _, _), seconds = timed(file_metadata(t.book(name)))
            print(f"file-metadata {name}: status {status}, {seconds * 1000:.0f} ms, server CPU {cpu_seconds(pid) - cpu:.2f} s")
        for name in ("titles.epub", "blanks.pdf"):
            cpu = cpu_seconds(pid)
            results, seconds = timed(lambda: e2e.parallel([file_metadata(t.book(name))] * readers + [catalogue_meanwhile]))
            loaded = results[-1][1]
            print(f"file-metadata {name} x{readers} at once: {seconds:.2f} s, server CPU {cpu_seconds(pid) - cpu:.2f} s; "
                  f"another user's catalogue {loaded * 1000:.1f} ms against {idle * 1000:.1f} ms idle; ratio {loaded / idle:.1f}")
    finally:
        bench.tearDownClass()


if __name__ == "__main__":
    main()
