"""A server that could not confirm its store's claim, on an s3rver bucket behind the tests' fault
proxy: a second catalogue started on the first one's bucket while every request failed listens,
says in its log and its health answers that the store is not usable, and once the store answers
finds the claim another catalogue's and keeps its writes held: its ORPHAN_GC task deletes
nothing of the first catalogue's. A first catalogue started the same way takes the claim once the
store answers, and writes again.

Usage: claim_outage_e2e.py /path/to/folioark
"""

import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(E2E, "support"))
import served  # noqa: E402

PASSWORD = "claim-pass-123"
FIRSTS = ["books/1/1.epub", "covers/1.jpg"]
EVERYTHING_FAILS = [{"action": "status", "status": 503, "code": "SlowDown"}]


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def wait_for(done, seconds, what=None):
    """Waits, bounded, for `done()`; fails naming the condition."""
    check(served.eventually(done, seconds), what or f"never came: {done.__code__.co_names}")


def catalogue(exe, prefix, env):
    inst = served.Instance(exe, prefix, env)
    inst.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
    inst.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')")
    inst.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')")
    return inst


def library_problem(inst):
    _, _, raw = inst.http("GET", "/healthcheck")
    return json.loads(raw).get("libraries", {}).get("1", {}).get("problem") if raw else None


def main(exe):
    s3 = proxy = None
    instances = []
    try:
        work = tempfile.mkdtemp(prefix="folioark-claim-outage-")
        s3 = served.S3rver(E2E, os.path.join(work, "s3"))
        proxy = served.FaultProxy(s3, os.path.join(work, "proxy"))
        env = {**proxy.env(), "STORAGE_OPERATION_TIMEOUT_MS": "5000"}

        first = catalogue(exe, "folioark-claim-first-", env)
        instances.append(first)
        first.cli("gc")  # claims the store
        body = os.path.join(work, "object")
        with open(body, "wb") as f:
            f.write(b"the first catalogue's object")
        for key in FIRSTS:
            s3.s3api("put-object", "--bucket", s3.bucket, "--key", key, "--body", body)

        second = catalogue(exe, "folioark-claim-second-", env)
        instances.append(second)
        proxy.set_rules(EVERYTHING_FAILS)
        second.serve()
        wait_for(lambda: "Could not check which catalogue the store belongs to" in second.server_log(), 60)
        wait_for(lambda: library_problem(second) == "slow", 60)
        proxy.clear()
        wait_for(lambda: "Writes to the store stay held" in second.server_log(), 90)
        log = second.server_log()
        check("belongs to catalogue" in log and "The store's claim is confirmed" not in log,
              f"the second catalogue's claim: {log[-3000:]}")
        wait_for(lambda: library_problem(second) == "unclaimed", 60)

        # The first catalogue's objects are dated old in the listings: to the second they are
        # orphans due for collection.
        proxy.set_rules([{"method": "GET", "query": "list-type=2", "action": "age_listing"}])
        token = second.login("admin", PASSWORD)
        status, answer = second.api("POST", "/api/v1/tasks/start", {"taskType": "ORPHAN_GC", "triggeredByCron": False},
                                    token=token)
        check(status in (200, 202), f"starting ORPHAN_GC: {status} {answer}")
        wait_for(lambda: "Orphan GC stopped before deleting" in second.server_log(), 60)
        proxy.clear()
        for key in FIRSTS:
            s3.s3api("head-object", "--bucket", s3.bucket, "--key", key)
        second.stop_server()
        print("ok: a second catalogue started while the store failed writes and collects nothing of the first's")

        # The first catalogue, started while the store fails, takes up writing once it answers.
        proxy.set_rules(EVERYTHING_FAILS)
        first.serve()
        wait_for(lambda: "Could not check which catalogue the store belongs to" in first.server_log(), 60)
        proxy.clear()
        wait_for(lambda: "The store's claim is confirmed" in first.server_log(), 90)
        wait_for(lambda: library_problem(first) is None, 60)
        first.stop_server()
        print("ok: a catalogue started while its store failed writes again once the store answers its claim")
    finally:
        for inst in instances:
            inst.close()
        if proxy:
            proxy.stop()
        if s3:
            s3.stop()


if __name__ == "__main__":
    main(os.path.realpath(sys.argv[1]))
