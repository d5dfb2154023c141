"""The tutorial and every how-to, followed as a newcomer follows them: each command block is
taken from the Markdown as written and run, in page order, in one shell, against `folioark serve`
on a fresh data directory in a directory laid out like a checkout (build/src/bin/folioark,
./data). The devices at the end of the how-tos are played by their loopback stand-ins: an OPDS
reader (feedparser), a Komga app's first call, a Kobo e-reader syncing with the printed
api_endpoint line, a KOReader client, and an SMTP server that receives the e-mailed book. The
vendor's Kobo store is a loopback stub, so forwarding never leaves the machine.

Only these substitutions are made: the server's address (localhost:6060 and your-server:6060)
becomes the test server's loopback port, and the example mail server of the e-mail how-to
becomes the loopback SMTP stand-in, without STARTTLS (it has no certificate the server trusts).

The single sign-on how-to needs a server of its own (its variables are given at the start), run
against a real OpenID provider on loopback that also plays the reader's browser; there the
provider's issuer and network and the server's address are substituted.

    tutorial_e2e_test.py FOLIOARK_BIN
"""

import base64
import email
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import listening  # noqa: E402
import served  # noqa: E402
from kobo_device import KoboDevice, StubStore  # noqa: E402
from koreader_client import KOReaderClient, partial_md5  # noqa: E402

EXE = None
PAGES = [
    "docs/tutorials/getting-started.md",
    "docs/how-to/read-from-an-opds-app.md",
    "docs/how-to/read-comics-in-a-komga-app.md",
    "docs/how-to/sync-a-kobo-e-reader.md",
    "docs/how-to/sync-reading-positions-with-koreader.md",
    "docs/how-to/send-books-to-an-e-reader-by-e-mail.md",
]
# The one block the test does itself: scripts/run builds and then starts the server.
START_BLOCK = "scripts/run"


def code_blocks(markdown):
    """The indented code blocks of a page, in order, each without its indentation."""
    blocks, current, indent = [], None, 0
    previous_blank = True
    for line in markdown.splitlines():
        stripped = line.lstrip(" ")
        width = len(line) - len(stripped)
        if current is not None:
            if stripped and width >= indent:
                current.append(line[indent:])
                continue
            blocks.append("\n".join(current))
            current = None
        if stripped and width >= 4 and previous_blank and not stripped.startswith(("-", "*", "|")) \
                and not re.match(r"[0-9]+\. ", stripped):
            current, indent = [line[width:]], width
        previous_blank = not stripped
    if current is not None:
        blocks.append("\n".join(current))
    return blocks


class Smtp:
    """Python's aiosmtpd on loopback, through the shared mail peer."""

    def __init__(self):
        peer = os.path.join(ROOT, "tests", "support", "mail_peers", "aiosmtpd_peer.py")
        self.proc = subprocess.Popen(["/usr/bin/python3", peer, json.dumps({"auth": True})], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def sessions(self):
        self.proc.stdin.write(json.dumps({"cmd": "sessions"}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())["sessions"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.kill()
        self.proc.wait()


class Tutorial(unittest.TestCase):
    def setUp(self):
        served.require_tools("curl", "jq", "pandoc")
        if subprocess.run(["/usr/bin/python3", "-c", "import aiosmtpd, feedparser"]).returncode != 0:
            served.missing("python3-aiosmtpd or python3-feedparser is not installed: run scripts/setup")
        self.store = StubStore()
        self.smtp = Smtp()
        self.app = served.Instance(EXE, "folioark-tutorial-", {
            "KOBO_STORE_API_URL": self.store.url, "KOBO_READING_SERVICES_URL": self.store.url,
            "KEPUBIFY_PATH": "/nonexistent/kepubify"})
        self.addCleanup(self.store.stop)
        self.addCleanup(self.smtp.stop)
        self.addCleanup(self.app.close)
        # The checkout's layout: the executable where the build puts it, the books in ~/Books
        # (HOME is the checkout here) and a book.epub beside them, all made by pandoc.
        exe_dir = os.path.join(self.app.tmp, "build", "src", "bin")
        os.makedirs(exe_dir)
        os.symlink(os.path.realpath(EXE), os.path.join(exe_dir, "folioark"))
        books = os.path.join(self.app.tmp, "Books")
        os.makedirs(books)
        # A mixed folder, as a reader's is: the audiobook comes first, so a page that names a
        # book by its id rather than by its title sends or syncs the wrong one.
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono", "-t", "1",
                        "-metadata", "title=An Audiobook", "-c:a", "aac", os.path.join(books, "a-audiobook.m4b")],
                       check=True, timeout=120, stdin=subprocess.DEVNULL)
        served.pandoc_epub(self.app.tmp, os.path.join(books, "first.epub"), "The First Book", "Ann Author",
                           "It begins.")
        served.pandoc_epub(self.app.tmp, os.path.join(books, "second.epub"), "The Second Book", "Ann Author",
                           "It goes on.")
        served.pandoc_epub(self.app.tmp, os.path.join(self.app.tmp, "book.epub"), "The Uploaded Book", "Bo Writer",
                           "It arrives.")

    def script(self):
        """The pages' blocks as one shell script, each announced, curl failing on an error status."""
        base = f"127.0.0.1:{self.app.port}"
        lines = ["set -euo pipefail",
                 # A command that the server refuses must stop the walk, as a person would stop.
                 'curl() { command curl --fail-with-body -sS --max-time 60 "$@"; }']
        for page in PAGES:
            with open(os.path.join(ROOT, page), encoding="utf-8") as f:
                blocks = code_blocks(f.read())
            self.assertTrue(blocks, f"{page} shows no command")
            for n, block in enumerate(blocks, 1):
                if page.endswith("getting-started.md") and n == 1:
                    self.assertEqual(block.strip(), START_BLOCK, "the tutorial starts the server with scripts/run")
                    continue
                text = block.replace("localhost:6060", base).replace("your-server:6060", base)
                if page.endswith("by-e-mail.md"):
                    text = text.replace("smtp.example.org", "127.0.0.1").replace('"port":587', f'"port":{self.smtp.port}')
                    text = text.replace('"startTls":true', '"startTls":false')
                lines.append(f"echo '=== {page} block {n}' >&2")
                lines.append(text)
        return "\n".join(lines) + "\n"

    def test_every_command_of_the_tutorial_and_the_how_tos(self):
        # What scripts/run starts: the executable of the build tree on ./data.
        with open(os.path.join(ROOT, "scripts", "run"), encoding="utf-8") as f:
            self.assertIn('build/src/bin/folioark" serve --data-dir "$root/data"', f.read())
        self.app.serve()
        proc = subprocess.run(["bash", "-c", self.script()], cwd=self.app.tmp, env=self.app.env, capture_output=True,
                              text=True, timeout=600, stdin=subprocess.DEVNULL)
        if proc.returncode != 0:
            self.fail(f"a step failed (exit {proc.returncode}):\n{proc.stderr[-3000:]}\n{proc.stdout[-2000:]}\n"
                      f"{self.app.server_log()[-3000:]}")

        # The tutorial's end state: the admin, three books, the reader.
        token = self.app.login("admin", "a long password")
        status, books = self.app.api("GET", "/api/v1/books", token=token)
        self.assertEqual(status, 200)
        titles = sorted(b["metadata"]["title"] for b in books)
        self.assertEqual(titles, ["An Audiobook", "The First Book", "The Second Book", "The Uploaded Book"])
        self.assertEqual(min(books, key=lambda b: b["id"])["metadata"]["title"], "An Audiobook",
                         "book 1 is the audiobook, as after a reader's mixed import")
        for title in titles:
            self.assertIn(title, proc.stdout, "the tutorial's listing showed every title")
        self.app.login("reader", "a reader password")
        _, users = self.app.api("GET", "/api/v1/users", token=token)
        reader = next(u for u in users if u["username"] == "reader")
        # Each how-to's user update gave its right and kept those the earlier ones gave.
        for right in ("canDownload", "canAccessOpds", "canSyncKobo", "canSyncKoReader", "canEmailBook"):
            self.assertTrue(reader["permissions"][right], right)
        self.assertFalse(reader["permissions"]["admin"])
        self.assertEqual([lib["id"] for lib in reader["assignedLibraries"]], [1])

        self.opds_app()
        self.komga_app()
        self.kobo_device(proc.stdout)
        self.koreader(token)
        self.mail_arrives()

    def opds_app(self):
        import feedparser
        auth = "Basic " + base64.b64encode(b"my-opds:an app password").decode()
        status, _, raw = self.app.http("GET", "/api/v1/opds", headers={"Authorization": auth})
        self.assertEqual(status, 200, raw[:300])
        feed = feedparser.parse(raw)
        self.assertFalse(feed.bozo, feed.get("bozo_exception"))
        self.assertTrue(feed.entries, "the OPDS root lists its navigation")

    def komga_app(self):
        auth = "Basic " + base64.b64encode(b"comics:an app password").decode()
        status, _, raw = self.app.http("GET", "/komga/api/v1/libraries", headers={"Authorization": auth})
        self.assertEqual(status, 200, raw[:300])
        self.assertEqual([lib["name"] for lib in json.loads(raw)], ["Books"])

    def kobo_device(self, output):
        line = re.search(r"api_endpoint=http://127\.0\.0\.1:(\d+)/api/kobo/(\S+)$", output, re.M)
        self.assertIsNotNone(line, "the Kobo how-to printed the device's api_endpoint line")
        self.assertEqual(int(line.group(1)), self.app.port)
        self.store.take_calls()
        device = KoboDevice(self.app.port, line.group(2))
        pages, _ = device.full_sync()
        entitlements = [i for items, _ in pages for i in items if "NewEntitlement" in i]
        self.assertEqual(len(entitlements), 1, "The First Book, put on the Kobo shelf by its title, reaches the device")
        # Forwarding was turned off: a store call the server does not serve itself stays here.
        device.call("GET", "/user/profile")
        self.assertEqual(self.store.take_calls(), [], "nothing was forwarded to the vendor's store")

    def koreader(self, token):
        client = KOReaderClient(self.app.port, "my-koreader", "a device password")
        status, _, raw = client.authorize()
        self.assertEqual(status, 200, raw)
        document = partial_md5(os.path.join(self.app.tmp, "Books", "first.epub"))
        status, _, raw = client.push(document, progress="/body/DocFragment[1]", percentage=0.5)
        self.assertEqual(status, 200, raw)
        status, _, raw = client.pull(document)
        self.assertEqual((status, json.loads(raw)["percentage"]), (200, 0.5), raw)
        # The setting off, as the how-to says: the push is still the file's progress, KOReader's
        # XPointer as sent, while the book's web-reader position stays as it was.
        status, body = self.app.api("PATCH", "/api/v1/koreader-users/me/sync-progress-with-folioark",
                                    {"enabled": False}, token=token)
        self.assertIn(status, (200, 204), body)
        _, books = self.app.api("GET", "/api/v1/books", token=token)
        second = next(b["id"] for b in books if b["metadata"]["title"] == "The Second Book")
        pointer = "/body/DocFragment[1]/body/p[1]/text().0"
        status, _, raw = client.push(partial_md5(os.path.join(self.app.tmp, "Books", "second.epub")), progress=pointer,
                                     percentage=0.25)
        self.assertEqual(status, 200, raw)
        status, book = self.app.api("GET", f"/api/v1/books/{second}", token=token)
        self.assertEqual(status, 200, book)
        self.assertEqual((book["epubProgress"]["cfi"], book["epubProgress"]["percentage"]), (pointer, 25), book)
        self.assertEqual(book["readStatus"], "READING", book)
        crossed = self.app.sql("SELECT epub_progress FROM user_book_progress WHERE book_id = ?", (second,))
        self.assertEqual(crossed, [(None,)], "no web-reader position was made from it")

    def mail_arrives(self):
        deadline = time.monotonic() + 120
        sessions = []
        while not sessions and time.monotonic() < deadline:
            sessions = self.smtp.sessions()
            if not sessions:
                time.sleep(0.2)
        self.assertEqual(len(sessions), 1, "the e-mailed book arrived")
        self.assertEqual(sessions[0]["rcptTo"], ["my-reader@example.com"])
        self.assertEqual(sessions[0]["mailFrom"], "me@example.org")
        message = email.message_from_bytes(base64.b64decode(sessions[0]["message"]))
        attached = [part.get_filename() for part in message.walk() if part.get_filename()]
        self.assertEqual(len(attached), 1, attached)
        self.assertTrue(attached[0].endswith(".epub"), f"the book named by its title was sent, not book 1: {attached}")


class SingleSignOn(unittest.TestCase):
    """The single sign-on how-to, followed as written against a server given the how-to's
    variables and a real OpenID provider on loopback (tests/e2e/oidc_login_peer.mjs), which also
    plays the browser the how-to sends the reader to. Substituted: the provider's issuer and its
    network (a loopback address stands in for the home network's), and the server's address."""

    PAGE = "docs/how-to/sign-in-with-single-sign-on.md"
    PASTE = "paste the address of the page here"

    def setUp(self):
        served.require_tools("curl", "jq", "openssl", "node")
        e2e = os.path.dirname(HERE)
        if not os.path.isdir(os.path.join(e2e, "node_modules", "oidc-provider")):
            served.missing("oidc-provider is not installed: run scripts/setup")
        self.peer = subprocess.Popen(["node", os.path.join(e2e, "oidc_login_peer.mjs"), json.dumps({"defer": True})],
                                     cwd=e2e, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.addCleanup(self.stop_peer)
        self.issuer = json.loads(self.peer.stdout.readline())["issuer"]
        self.app = served.Instance(EXE, "folioark-sso-", {"KOBO_STORE_API_URL": "http://127.0.0.1:9"})
        self.addCleanup(self.app.close)

    def stop_peer(self):
        self.peer.stdin.close()
        served.end_process(self.peer)
        self.peer.stdout.close()

    def ask_peer(self, command):
        self.peer.stdin.write(json.dumps(command) + "\n")
        self.peer.stdin.flush()
        answer = json.loads(self.peer.stdout.readline())
        self.assertNotIn("error", answer, answer)
        return answer

    def bash(self, script, what):
        proc = subprocess.run(["bash", "-c", script], cwd=self.app.tmp, env=self.app.env, capture_output=True,
                              text=True, timeout=300, stdin=subprocess.DEVNULL)
        if proc.returncode != 0:
            log = self.app.server_log()[-3000:] if os.path.exists(self.app.log_path) else "(no server yet)"
            self.fail(f"{what} failed (exit {proc.returncode}):\n{proc.stderr[-3000:]}\n{proc.stdout[-2000:]}\n{log}")
        return proc.stdout

    def test_the_how_to_signs_its_administrator_in(self):
        with open(os.path.join(ROOT, self.PAGE), encoding="utf-8") as f:
            blocks = code_blocks(f.read())
        self.assertIn(START_BLOCK, [b.strip() for b in blocks], "the how-to starts the server")
        start = [b.strip() for b in blocks].index(START_BLOCK)
        paste = next(i for i, b in enumerate(blocks) if self.PASTE in b)
        given = [b.replace("https://id.example.org/realms/home", self.issuer)
                  .replace("PRIVATE_FETCH_NETWORKS=192.168.1.20", "PRIVATE_FETCH_NETWORKS=127.0.0.1")
                 for b in blocks[:start]]
        prelude = 'set -euo pipefail\ncurl() { command curl --fail-with-body -sS --max-time 60 "$@"; }\n'

        # The variables of the steps before the start, as the shell that starts the server has them.
        before = dict(self.app.env)
        exported = self.bash(prelude + "\n".join(given) + "\nenv -0\n", "the steps before the start").split("\0")
        given_env = dict(item.split("=", 1) for item in exported if "=" in item)
        self.app.env.update({k: v for k, v in given_env.items() if before.get(k) != v and k.isupper()
                             and (k.startswith("OIDC_") or k == "PRIVATE_FETCH_NETWORKS")})
        self.assertEqual(self.app.env["OIDC_ISSUER"], self.issuer)
        self.app.serve()
        base = f"http://127.0.0.1:{self.app.port}"
        # The provider has the client the first step registers: its id, secret and redirect URI.
        self.ask_peer({"cmd": "configure", "email": given_env["OIDC_ADMIN_EMAILS"], "clients": [{
            "client_id": given_env["OIDC_CLIENT_ID"], "client_secret": given_env["OIDC_CLIENT_SECRET"],
            "redirect_uris": [f"{base}/oauth2-callback"], "token_endpoint_auth_method": "client_secret_basic"}]})
        status, body = self.app.api("POST", "/api/v1/setup", {"username": "admin", "email": "admin@example.org",
                                                              "name": "Admin", "password": "a long password"})
        self.assertEqual(status, 403, "the first-run setup is off, as step 4 says")

        served_here = lambda b: b.replace("https://books.example.org", base)  # noqa: E731
        vars_file = os.path.join(self.app.tmp, "sign-in.vars")
        out = self.bash("set -a\n" + prelude + "\n".join(served_here(b) for b in blocks[start + 1:paste])
                        + f"\nexport -p > '{vars_file}'\n", "the sign-in's first commands")
        address = out.strip().splitlines()[-1]
        self.assertTrue(address.startswith(self.issuer), address)
        # The browser: the provider signs the account in and sends it back to the server's page.
        back = self.ask_peer({"cmd": "browse", "url": address, "redirect_uri": f"{base}/oauth2-callback"})["location"]
        status, headers, page = self.app.http("GET", back[len(base):])
        self.assertEqual(status, 200)
        self.assertIn(b'id="sso"', page, "the page the browser lands on says what to do under single sign-on")
        rest = "\n".join(served_here(b).replace(self.PASTE, back) for b in blocks[paste:])
        out = self.bash(prelude + f"source '{vars_file}'\n" + rest, "the sign-in's last commands")
        me = json.loads(out[out.index("{"):])
        self.assertEqual(me["admin"], True, out)
        rows = self.app.sql("SELECT u.username, u.provisioning_method, p.permission_admin FROM users u "
                            "JOIN user_permissions p ON p.user_id = u.id")
        self.assertEqual(len(rows), 1, rows)
        self.assertEqual((rows[0][0], rows[0][2]), (me["username"], 1))


class RunScript(unittest.TestCase):
    def test_help_prints_the_usage_and_does_nothing_else(self):
        # A copy of scripts/run in a tree without scripts/setup or sources: were the help taken
        # for a serve option, the set-up it runs first would fail there.
        tree = tempfile.mkdtemp(prefix="folioark-run-")
        self.addCleanup(shutil.rmtree, tree, True)
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "run"), os.path.join(tree, "scripts", "run"))
        for flag in ("--help", "-h", "-p 6061 --help"):
            with self.subTest(flag):
                proc = subprocess.run(["bash", os.path.join(tree, "scripts", "run"), *flag.split()], cwd=tree,
                                      capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertTrue(proc.stdout.startswith("usage: scripts/run [SERVE OPTIONS]\n"), proc.stdout)
                self.assertIn("folioark serve --help", proc.stdout)
                self.assertEqual(sorted(os.listdir(tree)), ["scripts"], "neither a build nor ./data was made")

    def test_setup_help_prints_the_usage_and_installs_nothing(self):
        # A copy of scripts/setup in an empty tree, with apt-get and npm stand-ins that would
        # tell if they ran: help installs nothing, and a wrong option still fails.
        tree = tempfile.mkdtemp(prefix="folioark-setup-")
        self.addCleanup(shutil.rmtree, tree, True)
        os.makedirs(os.path.join(tree, "scripts"))
        os.makedirs(os.path.join(tree, "shims"))
        shutil.copy(os.path.join(ROOT, "scripts", "setup"), os.path.join(tree, "scripts", "setup"))
        ran = os.path.join(tree, "ran")
        for tool in ("apt-get", "npm", "dpkg", "sudo"):
            with open(os.path.join(tree, "shims", tool), "w", encoding="utf-8") as f:
                f.write(f"#!/bin/sh\necho {tool} >> '{ran}'\nexit 1\n")
            os.chmod(os.path.join(tree, "shims", tool), 0o755)
        env = dict(os.environ, PATH=os.path.join(tree, "shims") + os.pathsep + os.environ.get("PATH", ""))
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                proc = subprocess.run(["bash", os.path.join(tree, "scripts", "setup"), flag], cwd=tree, env=env,
                                      capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertTrue(proc.stdout.startswith("usage: scripts/setup [--serve]\n"), proc.stdout)
                self.assertIn("--serve", proc.stdout)
        self.assertFalse(os.path.exists(ran), "help ran an installer")
        proc = subprocess.run(["bash", os.path.join(tree, "scripts", "setup"), "--bogus"], cwd=tree, env=env,
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((proc.returncode, proc.stdout), (2, ""))
        self.assertTrue(proc.stderr.startswith("usage: scripts/setup"), proc.stderr)

    def test_the_address_it_prints_is_the_one_it_serves(self):
        # A tree with scripts/run, the executable where the build leaves it and stand-ins for
        # the two steps before the start (the packages are installed and the build made here).
        tree = tempfile.mkdtemp(prefix="folioark-run-")
        self.addCleanup(shutil.rmtree, tree, True)
        os.makedirs(os.path.join(tree, "scripts"))
        os.makedirs(os.path.join(tree, "build", "src", "bin"))
        os.makedirs(os.path.join(tree, "shims"))
        shutil.copy(os.path.join(ROOT, "scripts", "run"), os.path.join(tree, "scripts", "run"))
        for stand_in in (os.path.join(tree, "scripts", "setup"), os.path.join(tree, "shims", "cmake")):
            with open(stand_in, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(stand_in, 0o755)
        os.symlink(os.path.realpath(EXE), os.path.join(tree, "build", "src", "bin", "folioark"))
        # With both variables set, FOLIOARK_PORT is the one the configuration takes.
        for case in ("-p {}", "-p{}", "--port {}", "--port={}", "FOLIOARK_PORT={}", "both variables"):
            with self.subTest(case):
                # The port has to be chosen here, to be given to scripts/run; another program may
                # take it before the server binds it, and then the start is tried on another.
                for attempt in range(5):
                    if self.run_prints_and_serves(tree, case, attempt):
                        break
                else:
                    self.fail("every port chosen was taken before the server bound it")

    def run_prints_and_serves(self, tree, case, attempt):
        """One start of scripts/run on a port chosen now: False when the port was taken first."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = {k: v for k, v in os.environ.items() if not k.startswith("FOLIOARK")}
        env.update(PATH=os.path.join(tree, "shims") + os.pathsep + env.get("PATH", ""),
                   FOLIOARK_LISTEN_ADDRESS="127.0.0.1", CACHE_DIR=os.path.join(tree, "cache"), HOME=tree, TMPDIR=tree)
        args = []
        if case.startswith("FOLIOARK_PORT="):
            env["FOLIOARK_PORT"] = str(port)
        elif case == "both variables":
            env.update(FOLIOARK_PORT=str(port), FOLIOARK__SERVER__PORT=str(port + 1 if port < 65535 else port - 1))
        else:
            args = case.format(port).split()
        err_path = os.path.join(tree, f"run-{attempt}.err")
        with open(err_path, "w") as err:
            proc = subprocess.Popen(["bash", os.path.join(tree, "scripts", "run"), *args], cwd=tree, env=env,
                                    stdout=subprocess.PIPE, stderr=err, text=True, stdin=subprocess.DEVNULL)
        try:
            self.assertEqual(proc.stdout.readline(), f"Folioark: open http://localhost:{port}/ in a browser\n")
            # The server of this run holds the port (not another program that took it first).
            try:
                listened = listening.listening_port(proc, what="the server of scripts/run")
            except AssertionError:
                if proc.poll() is None:
                    raise
                with open(err_path) as f:
                    said = f.read()
                self.assertIn("Address already in use", said, "the server ended before it listened")
                return False
            self.assertEqual(listened, port, "the server listens at the port it printed")
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthcheck", timeout=30) as r:
                self.assertEqual(r.status, 200, "the server answers at the address printed")
            return True
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            proc.stdout.close()


if __name__ == "__main__":
    EXE = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
