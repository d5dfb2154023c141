"""The adult sends a book by e-mail to an SMTP server on loopback (the npm smtp-server package), and
the message is read back with Python's email package; then live events: a STOMP client of the child
(@stomp/stompjs) listens while the administrator edits the restricted book, the other library's book
and a book the child may see, and hears only about the last one, while the adult's client, who
may see all three, hears about each.
"""

import base64
import email
import email.policy
import json
import os
import select
import subprocess
import time

import served

USER_QUEUES = ["/user/queue/book-update", "/user/queue/book-metadata-update", "/user/queue/book-metadata-batch-update",
               "/user/queue/books-cover-update", "/user/queue/book-add", "/user/queue/books-remove",
               "/topic/library-health"]


class SmtpPeer:
    """smtp-server on a free loopback port, spoken to over JSON lines."""

    def __init__(self, j):
        modules = os.path.join(j.e2e, "node_modules")
        if not os.path.isdir(os.path.join(modules, "smtp-server")):
            served.missing("the npm smtp-server package is not installed: run scripts/setup")
        script = os.path.join(j.e2e, "..", "support", "mail_peers", "smtp_server_peer.mjs")
        self.proc = subprocess.Popen(["node", script, modules, "{}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.port = json.loads(self.line(30))["port"]

    def line(self, seconds):
        ready, _, _ = select.select([self.proc.stdout], [], [], seconds)
        if not ready:
            raise AssertionError("the SMTP peer did not answer")
        return self.proc.stdout.readline()

    def sessions(self):
        self.proc.stdin.write(json.dumps({"cmd": "sessions"}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.line(10))["sessions"]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def send_by_mail(j):
    book = j.books["epub"]
    peer = SmtpPeer(j)
    try:
        provider = j.expect((200, 201), "POST", "/api/v2/email/providers", j.adult, {
            "name": "Home mail", "host": "127.0.0.1", "port": peer.port, "username": "robin",
            "password": "mail-second-hour", "fromAddress": "robin@home.example", "auth": False, "startTls": False})
        j.check("password" not in json.dumps(provider) and "mail-second-hour" not in json.dumps(provider),
                f"the provider's answer shows its password: {provider}")
        recipient = j.expect((200, 201), "POST", "/api/v2/email/recipients", j.adult,
                             {"email": "robin.ereader@home.example", "name": "Robin's e-reader"})
        j.expect((200, 202, 204), "POST", "/api/v2/email/book", j.adult,
                 {"bookId": book.id, "providerId": provider["id"], "recipientId": recipient["id"]})
        sessions = j.wait_for("the message at the SMTP peer", peer.sessions, seconds=60)
    finally:
        peer.stop()
    j.check(len(sessions) == 1, f"{len(sessions)} messages arrived")
    session = sessions[0]
    j.check((session["mailFrom"], session["rcptTo"]) == ("robin@home.example", ["robin.ereader@home.example"]),
            f"the envelope: {session['mailFrom']} -> {session['rcptTo']}")
    message = email.message_from_bytes(base64.b64decode(session["message"]), policy=email.policy.default)
    j.check(message["To"] and "robin.ereader@home.example" in message["To"], f"To: {message['To']}")
    attachments = list(message.iter_attachments())
    j.check(len(attachments) == 1, f"attachments: {[a.get_filename() for a in attachments]}")
    attached = attachments[0]
    status, _, served_file = j.whole_download(book.id, j.adult)
    j.check(status == 200 and attached.get_content() == served_file,
            f"the attachment {attached.get_filename()!r} ({attached.get_content_type()}) is not the book's file")
    j.check(attached.get_filename().endswith(".epub") and attached.get_content_type() == "application/epub+zip",
            f"the attachment's name and type: {attached.get_filename()!r} {attached.get_content_type()}")


class StompListener:
    """@stomp/stompjs in node, subscribed to the user's queues until a message carries `until`."""

    def __init__(self, j, account, until, name):
        if not os.path.isdir(os.path.join(j.e2e, "node_modules", "@stomp", "stompjs")):
            served.missing("@stomp/stompjs is not installed: run scripts/setup")
        self.out = os.path.join(j.work, f"stomp-{name}.json")
        self.err = os.path.join(j.work, f"stomp-{name}.err")
        options = {"token": account.token, "destinations": USER_QUEUES, "until": until, "waitMs": 60000,
                   "limitMs": 90000}
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen(["node", os.path.join(j.e2e, "stomp", "stomp_peer.mjs"), "receive",
                                          j.base.replace("http://", "ws://") + "/ws", json.dumps(options)],
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while "subscribed" not in open(self.err).read():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the STOMP client of {account} did not subscribe: {open(self.err).read()}")
            time.sleep(0.1)
        # "subscribed" is said once the SUBSCRIBE frames are sent; give the broker a moment to take them.
        time.sleep(0.5)

    def messages(self):
        try:
            self.proc.wait(timeout=100)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        with open(self.out) as f:
            result = json.loads(f.read() or "{}")
        if "messages" not in result:
            raise AssertionError(f"the STOMP client saw no messages: {result}")
        return result["messages"]


def edit_description(j, key, text):
    j.expect(200, "PUT", f"/api/v1/books/{j.books[key].id}/metadata", j.admin, {"metadata": {"description": text}})


def live_events(j):
    marks = {"restricted": "Edited while the child listens: restricted", "other": "Edited while the child listens: other",
             "pdf": "Edited while the child listens: visible"}
    child = StompListener(j, j.child, marks["pdf"], "child")
    adult = StompListener(j, j.adult, marks["pdf"], "adult")
    # The hidden books first: events reach a connection in order, so the visible book's event
    # arriving last shows that nothing about the hidden ones was on its way.
    for key in ("restricted", "other", "pdf"):
        edit_description(j, key, marks[key])
    heard_by_child = child.messages()
    heard_by_adult = adult.messages()
    child_text = json.dumps(heard_by_child)
    j.check(marks["pdf"] in child_text, f"the child heard nothing of the visible book: {child_text[:600]}")
    for key in ("restricted", "other"):
        j.check(marks[key] not in child_text, f"the child heard about the {key} book: {child_text[:1200]}")
    for message in heard_by_child:
        body = json.loads(message["body"]) if message["body"].startswith(("{", "[")) else message["body"]
        ids = body if isinstance(body, list) else [body.get("id"), body.get("bookId")] if isinstance(body, dict) else []
        j.check(not {j.books[k].id for k in ("restricted", "other")} & set(ids),
                f"the child heard of a hidden book's id on {message['destination']}: {message['body'][:300]}")
    adult_text = json.dumps(heard_by_adult)
    for key in ("restricted", "other", "pdf"):
        j.check(marks[key] in adult_text, f"the adult heard nothing of the {key} book: {adult_text[:600]}")
