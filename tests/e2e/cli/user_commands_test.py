"""user add, user list and user reset-pw, with the password prompt on a pseudo-terminal."""

import json
import os
import pty
import select
import time

import folioark_cli as fc


class PromptSession:
    """folioark run with a pseudo-terminal as its controlling terminal and every stream."""

    def __init__(self, test, *args):
        argv = [fc.EXE] + list(args) + ["--data-dir", test.data]
        env = test.env(ROOT_LOG_LEVEL="error", LOG_LEVEL="error")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # child: pty.fork made the slave side its controlling terminal
            os.chdir(test.tmp)
            os.execve(argv[0], argv, env)
        self.output = b""

    def expect(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {text!r} in {self.output!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 1024)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"terminal closed before {text!r}: {self.output!r}")
                self.output += chunk

    def send_line(self, text):
        os.write(self.fd, text.encode() + b"\n")

    def finish(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                os.kill(self.pid, 9)
                os.waitpid(self.pid, 0)
                raise AssertionError("folioark did not end")
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    self.output += os.read(self.fd, 1024)
                except OSError:
                    pass
        try:
            while select.select([self.fd], [], [], 0.2)[0]:
                chunk = os.read(self.fd, 1024)
                if not chunk:
                    break
                self.output += chunk
        except OSError:
            pass
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status), self.output.decode(errors="replace")


class UserCommands(fc.CliTestCase):
    def user_row(self, username):
        rows = self.sql("SELECT id, password_hash, is_default_password, name, email, provisioning_method "
                        "FROM users WHERE username = ?", (username,))
        return rows[0] if rows else None

    def permissions(self, user_id):
        con_rows = self.sql("SELECT * FROM user_permissions WHERE user_id = ?", (user_id,))
        return con_rows

    def permission_columns(self):
        return [r[1] for r in self.sql("PRAGMA table_info(user_permissions)", ())]

    def test_add_with_password_option(self):
        proc = self.run_cli("user", "add", "alice", "--password", "s3cret-pass")
        self.assertRun(proc, 0, stdout="Created user 'alice' (id=1)\n", stderr="")
        uid, hash_, default_pw, name, email, method = self.user_row("alice")
        self.assertTrue(hash_.startswith("$2b$12$") and len(hash_) == 60, hash_)
        self.assertEqual((default_pw, name, email, method), (1, "alice", None, "LOCAL"))
        cols = self.permission_columns()
        row = dict(zip(cols, self.permissions(uid)[0]))
        self.assertTrue(all(row[c] == 0 for c in cols if c.startswith("permission_")))

    def test_add_admin_grants_everything_but_demo(self):
        proc = self.run_cli("user", "add", "root", "--password", "root-pass-1", "--admin", "--name", "", "--email", "r@x")
        self.assertRun(proc, 0, stdout="Created admin user 'root' (id=1)\n")
        uid, _, _, name, email, _ = self.user_row("root")
        self.assertEqual((name, email), ("", "r@x"))
        cols = self.permission_columns()
        row = dict(zip(cols, self.permissions(uid)[0]))
        flags = {c: v for c, v in row.items() if c.startswith("permission_")}
        self.assertEqual(len(flags), 28)
        self.assertEqual(flags.pop("permission_demo_user"), 0)
        self.assertEqual(set(flags.values()), {1})

    def test_add_refusals(self):
        self.assertRun(self.run_cli("user", "add", "alice", "--password", "alice-pass-1", "--email", "a@x"), 0)
        cases = [
            (["user", "add", "alice", "--password", "other-pass-1"], "User 'alice' already exists\n"),
            (["user", "add", "alice2", "--password", "other-pass-1", "--email", "a@x"],
             "Failed to create user: A user with the e-mail address a@x already exists\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.run_cli(*args)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(proc.stderr, message)
        self.assertEqual(self.sql("SELECT username FROM users ORDER BY id", ()), [("alice",)], "nothing was added")
        # Case-sensitive: another account.
        self.assertRun(self.run_cli("user", "add", "Alice", "--password", "third-pass-1"), 0, stdout="Created user 'Alice' (id=2)\n")

    def test_the_api_rules_for_names_and_passwords(self):
        # bcrypt reads 72 bytes: an 80-byte password would lose its tail without a word.
        self.assertRun(self.run_cli("user", "add", "kept", "--password", "kept-pass-1"), 0)
        _, kept_hash, *_ = self.user_row("kept")
        length = "Password must be between 8 and 72 bytes\n"
        cases = [
            ("empty_name", ["user", "add", "", "--password", "long-enough"], "Username cannot be empty\n"),
            ("one_byte_password", ["user", "add", "gina", "--password", "x"], length),
            ("seven_bytes", ["user", "add", "gina", "--password", "x" * 7], length),
            ("eighty_bytes", ["user", "add", "gina", "--password", "x" * 80], length),
            ("reset_one_byte", ["user", "reset-pw", "kept", "--password", "x"], length),
            ("reset_eighty_bytes", ["user", "reset-pw", "kept", "--password", "y" * 80], length),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                self.assertRun(self.run_cli(*args), 1, stdout="", stderr=message)
        self.assertEqual([r[0] for r in self.sql("SELECT username FROM users", ())], ["kept"])
        self.assertEqual(self.user_row("kept")[1], kept_hash)
        # The bounds themselves are allowed.
        for name, password in (("hank", "x" * 8), ("ivy", "x" * 72)):
            with self.subTest(password_bytes=len(password)):
                self.assertRun(self.run_cli("user", "add", name, "--password", password), 0)

    def test_failed_permission_row_leaves_no_account(self):
        self.migrate()
        self.sql("CREATE TRIGGER refuse BEFORE INSERT ON user_permissions BEGIN SELECT RAISE(ABORT, 'refused'); END;")
        proc = self.run_cli("user", "add", "bob", "--password", "bob-pass-1")
        self.assertRun(proc, 1, stdout="")
        self.assertRegex(proc.stderr, r"^Failed to set default permissions: Database error: .*refused")
        self.assertIsNone(self.user_row("bob"))
        # Once the cause is gone the same name can be created.
        self.sql("DROP TRIGGER refuse;")
        self.assertRun(self.run_cli("user", "add", "bob", "--password", "bob-pass-1", "--admin"), 0)

    def test_list_empty(self):
        self.assertRun(self.run_cli("user", "list"), 0, stdout="No users found.\n", stderr="")
        self.assertRun(self.run_cli("user", "list", "--json"), 0, stdout="[]\n", stderr="")

    def seed_list(self):
        self.assertRun(self.run_cli("user", "add", "alice", "--password", "seed-pass-1", "--email", "alice@example.org"), 0)
        self.assertRun(self.run_cli("user", "add", "a-very-long-user-name-x", "--password", "seed-pass-1", "--name", "Zoë"), 0)
        self.sql("INSERT INTO users (username, password_hash, name, provisioning_method, created_at) "
                 "VALUES ('sso', '', 'Sso', 'OIDC', '2024-05-06 07:08:09');"
                 "INSERT INTO users (username, password_hash, name, email, provisioning_method) "
                 "VALUES ('proxy', '', 'Proxy', '', 'REMOTE');")

    def test_list_table(self):
        self.seed_list()
        proc = self.run_cli("user", "list")
        self.assertRun(proc, 0, stderr="")
        row = lambda *v: f"{v[0]:<6} {v[1]:<20} {v[2]:<20} {v[3]:<30} {v[4]:<12}"
        self.assertEqual(proc.stdout.split("\n"), [
            row("ID", "USERNAME", "NAME", "EMAIL", "METHOD"),
            "-" * 88,
            row("1", "alice", "alice", "alice@example.org", "Local"),
            row("2", "a-very-long-user-name-x", "Zoë", "-", "Local"),
            row("3", "sso", "Sso", "-", "Oidc"),
            row("4", "proxy", "Proxy", "", "Remote"),
            "",
        ])

    def test_list_json(self):
        self.seed_list()
        proc = self.run_cli("user", "list", "--json")
        self.assertRun(proc, 0, stderr="")
        doc = json.loads(proc.stdout)
        self.assertEqual([list(e) for e in doc], [["id", "username", "name", "email", "provisioning_method", "created_at"]] * 4)
        self.assertEqual([e["provisioning_method"] for e in doc], ["Local", "Local", "Oidc", "Remote"])
        self.assertEqual((doc[1]["email"], doc[1]["name"], doc[2]["created_at"]), (None, "Zoë", "2024-05-06 07:08:09"))
        self.assertIn('"Zoë"', proc.stdout)  # non-ASCII unescaped
        self.assertTrue(proc.stdout.startswith('[\n  {\n    "id": 1,\n'), proc.stdout)

    def test_reset_pw(self):
        self.assertRun(self.run_cli("user", "reset-pw", "ghost", "--password", "ghost-pass-1"), 1, stdout="",
                       stderr="User 'ghost' not found\n")
        self.assertRun(self.run_cli("user", "add", "alice", "--password", "old-pass-1"), 0)
        _, old_hash, *_ = self.user_row("alice")
        self.assertRun(self.run_cli("user", "reset-pw", "alice", "--password", "new-pass-1"), 0,
                       stdout="Password reset for user 'alice'\n", stderr="")
        _, new_hash, default_pw, *_ = self.user_row("alice")
        self.assertNotEqual(old_hash, new_hash)
        self.assertEqual(default_pw, 0)

    def test_prompt_on_the_terminal(self):
        s = PromptSession(self, "user", "add", "carol")
        s.expect("Password: ")
        s.send_line("hunter22")
        s.expect("Confirm password: ")
        s.send_line("hunter22")
        status, out = s.finish()
        self.assertEqual(status, 0, out)
        self.assertIn("Created user 'carol' (id=1)", out)
        self.assertNotIn("hunter22", out)  # echo was off
        _, hash_, *_ = self.user_row("carol")
        verify = self.run_cli("user", "reset-pw", "carol", "--password", "carol-pass-2")  # account exists and works
        self.assertEqual(verify.returncode, 0)
        self.assertTrue(hash_.startswith("$2b$12$"))

    def test_prompt_refusals(self):
        cases = [
            ("empty", ["", None], "Password cannot be empty"),
            ("mismatch", ["first-pass-1", "other-pass-2"], "Passwords do not match"),
            ("short", ["short", "short"], "Password must be between 8 and 72 bytes"),
        ]
        for name, answers, message in cases:
            with self.subTest(name):
                s = PromptSession(self, "user", "add", f"dave-{name}")
                s.expect("Password: ")
                s.send_line(answers[0])
                if answers[1] is not None:
                    s.expect("Confirm password: ")
                    s.send_line(answers[1])
                status, out = s.finish()
                self.assertEqual(status, 1, out)
                self.assertIn(message, out)
                self.assertNotIn("Confirm password", out if answers[1] is None else "")
                self.assertIsNone(self.user_row(f"dave-{name}"))

    def test_reset_pw_prompts_too(self):
        self.assertRun(self.run_cli("user", "add", "erin", "--password", "old-pass-1"), 0)
        s = PromptSession(self, "user", "reset-pw", "erin")
        s.expect("Password: ")
        s.send_line("fresh-pass")
        s.expect("Confirm password: ")
        s.send_line("fresh-pass")
        status, out = s.finish()
        self.assertEqual(status, 0, out)
        self.assertIn("Password reset for user 'erin'", out)

    def test_no_terminal_and_no_password(self):
        proc = self.run_cli("user", "add", "frank")  # new session: no controlling terminal
        self.assertRun(proc, 1, stdout="")
        self.assertRegex(proc.stderr, r"^Failed to read password: there is no terminal to ask on \(.+\); "
                                      r"give the password with --password\n$")
        self.assertFalse(os.path.exists(self.data), "the refused command made the data directory")

    def test_refusals_make_no_data_directory(self):
        # A mistyped --data-dir with a refused password must not leave a catalogue behind.
        length = "Password must be between 8 and 72 bytes\n"
        no_terminal = "Failed to read password: there is no terminal to ask on"
        cases = [
            ("short_password", ["user", "add", "x", "--password", "short"], length),
            ("empty_name", ["user", "add", "", "--password", "long-enough"], "Username cannot be empty\n"),
            ("reset_short_password", ["user", "reset-pw", "x", "--password", "short"], length),
            ("reset_no_terminal", ["user", "reset-pw", "x"], no_terminal),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                proc = self.run_cli(*args)
                self.assertRun(proc, 1, stdout="")
                self.assertTrue(proc.stderr.startswith(message), proc.stderr)
                self.assertFalse(os.path.exists(self.data), "the refused command made the data directory")


if __name__ == "__main__":
    fc.main()
