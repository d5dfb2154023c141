"""What the end-to-end scripts share: `folioark serve` on a fresh data directory, its CLI and
SQLite file, small book fixtures and plain HTTP/JSON calls on loopback.

Each script imports this through a sys.path entry relative to its own file and keeps to itself
what is its own: the catalogue it builds, its settings, its peers and its client.
"""

import http.client
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid
import threading
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from listening import listening_port  # noqa: F401 - also the tests' own road to a server's port

LOOPBACK = "127.0.0.1"


def missing(why):
    """A peer or tool is absent: skip on a developer's machine, fail where peers are required."""
    if os.environ.get("FOLIOARK_REQUIRE_PEERS") == "1":
        raise SystemExit(f"FAIL: {why}")
    print(f"SKIP: {why}")
    raise SystemExit(0)


def require_tools(*tools):
    for tool in tools:
        if not shutil.which(tool):
            missing(f"{tool} is not installed: run scripts/setup")


def started(instance):
    """Starts a module's peers (anything with start() and stop()) and answers them; a start that
    fails half-way stops what it did start, so no server outlives the module that failed."""
    try:
        instance.start()
    except BaseException:
        instance.stop()
        raise
    return instance


def end_process(proc):
    """Asks a peer process to end, and kills it when it has not within 10 s."""
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def start_serve(command, data, *extra, cwd, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
    """`folioark serve --port 0` on loopback: `command` is the executable (after any wrapper
    prefix), `extra` more options. The port is the server's to choose, so that no other program
    can take it between a choice and the bind: listening_port() learns it."""
    return subprocess.Popen([*command, "serve", "--port", "0", "--data-dir", data, *extra], cwd=cwd,
                            env=dict(env, FOLIOARK_LISTEN_ADDRESS=LOOPBACK), stdout=stdout, stderr=stderr,
                            stdin=subprocess.DEVNULL)


def make_epub(path, title, author="Ann Author", filler=None):
    """A small EPUB 3: mimetype stored first, container, package document, navigation, one chapter;
    and `filler` stored as is when given, so that each rewrite of the book copies it."""
    uid = f"urn:uuid:{uuid.uuid4()}"
    opf = f"""<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
    <dc:identifier id="uid">{uid}</dc:identifier>
    <dc:title>{title}</dc:title>
    <dc:creator>{author}</dc:creator>
    <dc:language>en</dc:language>
    <meta property="dcterms:modified">2024-01-01T00:00:00Z</meta>
  </metadata>
  <manifest>
    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
    <item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>
  </manifest>
  <spine><itemref idref="c1"/></spine>
</package>"""
    page = """<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>{t}</title></head>
<body>{b}</body></html>"""
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml", """<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>""", compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/content.opf", opf, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/nav.xhtml", page.format(t=title, b='<nav epub:type="toc"><ol><li><a href="c1.xhtml">One</a></li></ol></nav>'),
                   compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/c1.xhtml", page.format(t=title, b=f"<h1>One</h1><p>{title} begins.</p>"),
                   compress_type=zipfile.ZIP_DEFLATED)
        if filler is not None:
            z.writestr("OEBPS/fonts/filler.bin", filler, compress_type=zipfile.ZIP_STORED)


def pandoc_epub(work_dir, target, title, author, text):
    """An EPUB made by pandoc from a one-chapter Markdown file (no cover)."""
    md = os.path.join(work_dir, os.path.splitext(os.path.basename(target))[0] + ".md")
    with open(md, "w") as f:
        f.write(f"---\ntitle: {title}\nauthor: {author}\nlang: en\n---\n\n# One\n\n{text}\n")
    subprocess.run(["pandoc", md, "-o", target], check=True, timeout=120)
    return target


class JsonStub:
    """A loopback stand-in for an outside JSON API: every request is recorded (method, path,
    Authorization header, JSON body) and answered 200 with what `answer(request)` gives."""

    def __init__(self, answer):
        self.requests = []
        stub = self

        class Handler(BaseHTTPRequestHandler):
            def reply(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                request = {"method": self.command, "path": self.path, "authorization": self.headers.get("Authorization"),
                           "body": json.loads(raw or b"{}")}
                stub.requests.append(request)
                data = json.dumps(answer(request)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = reply

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.base = f"http://{LOOPBACK}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class S3rver:
    """The S3-compatible peer from the npm s3rver package on a free loopback port, one bucket made."""

    def __init__(self, e2e_dir, directory, bucket="books"):
        if not os.path.exists(os.path.join(e2e_dir, "node_modules", ".bin", "s3rver")):
            missing("s3rver is not installed: run scripts/setup")
        # The package's command line, its PUTs answered once their bytes are written.
        exe = os.path.join(e2e_dir, "support", "s3rver_acked.js")
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        self.bucket = bucket
        self.log_path = directory.rstrip("/") + ".log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([exe, "-d", directory, "-a", LOOPBACK, "-p", "0", "--configure-bucket", bucket],
                                     env=dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider"),
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        self.endpoint = None
        while self.endpoint is None:
            with open(self.log_path) as f:
                for line in f:
                    if "listening on" in line:
                        self.endpoint = "http://" + line.split()[-1]
                        break
            if self.endpoint is None:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("s3rver did not start")
                time.sleep(0.1)

    def env(self):
        """The server's settings for this bucket."""
        return {"STORAGE_BACKEND": "spaces", "SPACES_ENDPOINT": self.endpoint, "SPACES_BUCKET": self.bucket,
                "SPACES_KEY": "S3RVER", "SPACES_SECRET": "S3RVER"}

    def s3api(self, *args):
        """An `aws s3api` call on the bucket's endpoint with the peer's fixed credentials; its
        JSON answer (empty when none), or AssertionError with what it said."""
        env = dict(os.environ, AWS_ACCESS_KEY_ID="S3RVER", AWS_SECRET_ACCESS_KEY="S3RVER",
                   AWS_DEFAULT_REGION="us-east-1", AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null",
                   AWS_SHARED_CREDENTIALS_FILE="/dev/null")
        out = subprocess.run(["aws", "--endpoint-url", self.endpoint, "--output", "json", "s3api", *args], env=env,
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise AssertionError(f"aws s3api {args}: {out.stderr}")
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def stop(self):
        end_process(self.proc)
        self.log.close()


class FaultProxy:
    """The fault-injecting proxy (tests/support/s3_fault_proxy.py) in front of an S3rver: the server
    pointed at env() reaches the bucket through it, and the test sets what goes wrong."""

    def __init__(self, s3rver, directory):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "s3_fault_proxy.py")
        os.makedirs(directory, exist_ok=True)
        port_file = os.path.join(directory, "fault-proxy.port")
        self.s3rver = s3rver
        self.proc = subprocess.Popen([sys.executable, script, "--upstream", s3rver.endpoint, "--port-file", port_file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the fault proxy did not start")
            time.sleep(0.05)
        self.port = int(open(port_file).read().strip())
        self.endpoint = f"http://{LOOPBACK}:{self.port}"

    def env(self):
        """The server's settings for the bucket, reached through the proxy."""
        return dict(self.s3rver.env(), SPACES_ENDPOINT=self.endpoint)

    def _control(self, method, body=None):
        conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=10)
        try:
            conn.request(method, "/__faults__", body=json.dumps(body) if body is not None else None,
                         headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            data = answer.read()
            if answer.status != 200:
                raise AssertionError(f"fault proxy {method}: {answer.status} {data!r}")
            return json.loads(data)
        finally:
            conn.close()

    def set_rules(self, rules):
        """Replaces the rules (a list of rule dicts)."""
        self._control("PUT", {"rules": rules})

    def clear(self):
        """Drops every rule and lets every stalled request go."""
        self._control("DELETE")

    def state(self):
        return self._control("GET")

    def wait_stalled(self, count, limit=30):
        """Waits, bounded, until at least `count` requests are held by a stall rule."""
        deadline = time.monotonic() + limit
        while self.state()["stalled"] < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"fewer than {count} requests stalled at the fault proxy")
            time.sleep(0.02)

    def wait_hits(self, rule, count, limit=30):
        """Waits, bounded, until rule number `rule` has matched at least `count` times."""
        deadline = time.monotonic() + limit
        while self.state()["rules"][rule]["hits"] < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"fault rule {rule} matched fewer than {count} times")
            time.sleep(0.02)

    def stop(self):
        end_process(self.proc)


def eventually(done, seconds=60):
    """Whether `done()` came true within `seconds` (asked every quarter second, and once at the end)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.25)
    return done()


def multipart(fields, file_name, payload, content_type="application/epub+zip"):
    """A multipart/form-data body of text `fields` and the file part "file"; the body and its
    Content-Type."""
    boundary = "folioark-" + uuid.uuid4().hex
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
             for k, v in fields.items()]
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{file_name}"\r\n'
                 f"Content-Type: {content_type}\r\n\r\n".encode() + payload + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


def message_of(raw):
    """The "message" of a JSON answer's body; None when the body is no JSON."""
    try:
        return json.loads(raw).get("message")
    except ValueError:
        return None


def epub_title(path):
    """The title in an EPUB's package document."""
    with zipfile.ZipFile(path) as z:
        opf = next(n for n in z.namelist() if n.endswith(".opf"))
        return re.search(r"<dc:title[^>]*>([^<]*)</dc:title>", z.read(opf).decode()).group(1)


def cover_jpg(path, colours="navy-gold", cwd=None):
    """A 300x450 gradient JPEG made by ImageMagick, for a pandoc EPUB's cover."""
    subprocess.run(["convert", "-size", "300x450", f"gradient:{colours}", path], cwd=cwd, check=True, timeout=120,
                   capture_output=True)


class StoreBench:
    """An Instance whose bucket is an s3rver reached through the fault proxy; a module's bench
    builds its own catalogue on it."""

    def __init__(self, inst):
        self.inst = inst
        self.s3 = None
        self.proxy = None

    def start_store(self):
        """Starts s3rver and the proxy in front of it, and points the server's settings at the proxy."""
        e2e_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.s3 = S3rver(e2e_dir, os.path.join(self.inst.tmp, "s3"))
        self.proxy = FaultProxy(self.s3, os.path.join(self.inst.tmp, "proxy"))
        self.inst.env.update(self.proxy.env())

    def stop(self):
        self.inst.stop_server()
        if self.proxy:
            self.proxy.stop()
        if self.s3:
            self.s3.stop()

    def close(self):
        self.stop()
        self.inst.close()

    def fail(self, what):
        raise AssertionError(f"{what}\n--- server log (tail)\n{self.inst.server_log()[-6000:]}")


class Instance:
    """A data directory under a fresh temporary directory, its CLI, its database and its server."""

    def __init__(self, exe, prefix, env):
        self.exe = exe
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.data = os.path.join(self.tmp, "data")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp, "TMPDIR": self.tmp,
                    "NO_COLOR": "1", "CACHE_DIR": os.path.join(self.tmp, "cache"), **env}
        self.log_path = os.path.join(self.tmp, "serve.log")
        self.server = None
        self.log = None
        self.port = None

    def cli(self, *args, timeout=600):
        proc = subprocess.run([self.exe, *args, "--data-dir", self.data], cwd=self.tmp, env=self.env,
                              capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        if proc.returncode != 0:
            raise AssertionError(f"folioark {args}: {proc.returncode} {proc.stdout} {proc.stderr}")
        return proc.stdout

    def sql(self, script, params=()):
        con = sqlite3.connect(os.path.join(self.data, "folioark.db"), timeout=30)
        try:
            rows = con.execute(script, params).fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def serve(self, health="/health/live", wrapper=()):
        """Starts the server on a loopback port it chooses itself (`--port 0`), learns the port
        from the process, and waits, bounded, until it answers.

        `wrapper` is a command prefix the server runs under (another user, its own mounts)."""
        # Appended to, so that the log of a restarted server keeps the earlier run.
        self.log = open(self.log_path, "a")
        self.server = start_serve([*wrapper, self.exe], self.data, cwd=self.tmp, env=self.env, stdout=self.log,
                                  stderr=subprocess.STDOUT)
        try:
            self.port = listening_port(self.server, 30)
        except AssertionError as e:
            raise AssertionError(f"server did not listen: {e}")
        deadline = time.monotonic() + 30
        while True:
            try:
                if self.http("GET", health, timeout=5)[0] == 200:
                    return
            except OSError:
                pass
            if self.server.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("server did not listen")
            time.sleep(0.2)

    def stop_server(self):
        """SIGTERM, then a bounded wait; returns the server's exit status (None when none ran)."""
        status = None
        if self.server and self.server.poll() is not None and self.log:
            # The server died during the run: show why.
            self.log.flush()
            with open(self.log_path) as f:
                print("serve exited with", self.server.returncode, f.read()[-4000:], file=sys.stderr)
        if self.server:
            self.server.terminate()
            try:
                self.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            status = self.server.returncode
            self.server = None
        if self.log:
            self.log.close()
            self.log = None
        return status

    def kill_server(self):
        """SIGKILL, as a machine losing power or the kernel's OOM killer ends it, and reaps it."""
        if self.server:
            self.server.kill()
            self.server.wait(timeout=20)
            self.server = None
        if self.log:
            self.log.close()
            self.log = None

    def close(self):
        self.stop_server()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def server_log(self):
        if self.log:
            self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def http(self, method, path, body=None, headers=None, timeout=30):
        """One call on its own connection: status, lower-cased headers, raw body."""
        conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=timeout)
        try:
            data = body.encode() if isinstance(body, str) else body
            conn.request(method, path, body=data, headers=dict(headers or {}))
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def call(self, method, path, token, body=None, content_type=None, timeout=120):
        """One call as the holder of `token`, with a body of any type: status and raw body."""
        headers = {"Authorization": "Bearer " + token}
        if content_type:
            headers["Content-Type"] = content_type
        status, _, raw = self.http(method, path, body, headers, timeout=timeout)
        return status, raw

    def http_whole(self, method, path, body=None, headers=None, timeout=30):
        """As http(), or None when the server cut the body short: it does so when the store's
        answer is not the file it records, as when s3rver, which rewrites an object in place,
        is read while a write-back rewrites it. A caller takes None for "not yet"."""
        try:
            return self.http(method, path, body, headers, timeout)
        except (http.client.IncompleteRead, ConnectionResetError):
            return None

    def api(self, method, path, body=None, token=None, raw_body=None):
        """A JSON API call; the answer parsed as JSON, or as text where it is none."""
        headers = {}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body)
        if raw_body is not None:
            headers["Content-Type"] = "application/json"
            data = raw_body
        if token:
            headers["Authorization"] = "Bearer " + token
        status, _, raw = self.http(method, path, data, headers)
        try:
            return status, (json.loads(raw) if raw else None)
        except ValueError:
            return status, raw.decode()

    def add_admin_and_library(self, password, name="Books", path="/books"):
        """The administrator `admin` and library 1 with its one path."""
        self.cli("user", "add", "admin", "--password", password, "--admin")
        self.add_library(name, path)

    def add_library(self, name, path):
        self.sql("INSERT INTO library (id, name, icon) VALUES (1, ?, 'book')", (name,))
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, ?)", (path,))

    def register_reader(self, admin_token, password):
        """Registers `reader`, who may download from library 1, and answers their token."""
        status, body = self.api("POST", "/api/v1/auth/register", {
            "username": "reader", "password": password, "name": "Reader", "email": "reader@home.example",
            "permissionDownload": True, "selectedLibraries": [1]}, token=admin_token)
        if status not in (200, 201, 204):
            raise AssertionError(f"register the reader: {status} {body}")
        return self.login("reader", password)

    def login(self, user, password):
        status, body = self.api("POST", "/api/v1/auth/login", {"username": user, "password": password})
        assert status == 200, body
        return body["accessToken"]
