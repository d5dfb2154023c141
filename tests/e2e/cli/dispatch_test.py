"""The command line end to end: arguments in, exit status and streams out."""

import json
import os
import re
import signal
import socket
import subprocess
import time

import folioark_cli as fc

# Every migration of the source tree is embedded in the executable and recorded once applied.
MIGRATIONS = len([n for n in os.listdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src",
                                                     "core", "db", "migrations")) if n.endswith(".sql")])


class CommandLineTable(fc.CliTestCase):
    # (name, arguments, exit status, text expected on stdout or stderr)
    CASES = [
        ("help", ["--help"], 0, ("stdout", "Folioark eLibrary Server")),
        ("version", ["--version"], 0, ("stdout", "folioark 0.1.0")),
        ("group_without_action_prints_its_help", ["db"], 2, ("stderr", "Database operations")),
        ("db_stats_is_not_a_command", ["db", "stats"], 2, ("stderr", "stats")),
        ("abbreviated_subcommand", ["ser"], 2, ("stderr", "ser")),
        ("abbreviated_option", ["scan", "--dry"], 2, ("stderr", "--dry")),
        ("port_out_of_range", ["serve", "-p", "65536"], 2, ("stderr", "65536")),
        ("port_before_subcommand", ["--port", "8080"], 2, ("stderr", "--port")),
        ("export_format_is_case_sensitive", ["export", "3", "--format", "CSV"], 2, ("stderr", "CSV")),
        ("import_needs_library", ["import", "./books"], 2, ("stderr", "library")),
        ("user_add_needs_username", ["user", "add"], 2, ("stderr", "USERNAME")),
        ("scan_without_target_is_the_command_s_failure", ["scan"], 1,
         ("stderr", "Specify a library ID or use --all to scan all libraries\n")),
        ("global_options_after_nested_command", ["db", "info", "--json", "-v"], 0, ("stdout", '"table_counts"')),
    ]

    def test_table(self):
        for name, args, status, (stream, text) in self.CASES:
            with self.subTest(name):
                proc = self.run_cli(*args)
                self.assertEqual(proc.returncode, status, f"{proc.stdout!r} {proc.stderr!r}")
                self.assertIn(text, getattr(proc, stream))


class DataDirectoryAndDatabase(fc.CliTestCase):
    def test_data_directory_that_cannot_be_created(self):
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        proc = self.run_cli("db", "info", "--data-dir", os.path.join(blocker, "data"), data_dir=False)
        self.assertRun(proc, 1, stdout="")
        self.assertTrue(proc.stderr.startswith(f"Error: failed to create data directory '{blocker}/data': "), proc.stderr)
        self.assertIn("It is controlled by the --data-dir flag", proc.stderr)

    def test_database_that_cannot_be_opened(self):
        os.makedirs(os.path.join(self.data, "folioark.db"))  # a directory where the file belongs
        proc = self.run_cli("health")
        self.assertRun(proc, 1, stdout="")
        self.assertTrue(proc.stderr.startswith(f"Error: failed to open SQLite database at '{self.data}/folioark.db': "),
                        proc.stderr)
        self.assertIn(f"Check that '{self.data}' is writable", proc.stderr)

    def test_config_show_opens_nothing(self):
        proc = self.run_cli("config", "show", "--data-dir", "/proc/no-such-dir/data", data_dir=False)
        self.assertRun(proc, 0)
        self.assertIn("  data_dir:           /proc/no-such-dir/data\n", proc.stdout)
        self.assertFalse(os.path.exists(self.data))

    def test_failed_migrations_are_a_fatal_stop(self):
        self.migrate()
        self.sql("UPDATE schema_migrations SET checksum = x'00' WHERE version = 1;")
        for args in (["user", "list"], ["gc", "--dry-run"], ["scan", "--all", "--dry-run"]):
            with self.subTest(args=args):
                proc = self.run_cli(*args)
                self.assertRun(proc, 101, stdout="")
                self.assertRegex(proc.stderr, r"\nFailed to run database migrations: .*modified")

    def test_read_only_commands_never_migrate(self):
        for args in (["health", "--db"], ["db", "info"], ["export", "1"], ["db", "backup", "copy.db"]):
            with self.subTest(args=args):
                self.run_cli(*args)
                tables = self.sql("SELECT name FROM sqlite_master WHERE type = 'table'", ())
                self.assertEqual(tables, [])

    def test_listing_migrates_first(self):
        self.assertRun(self.run_cli("user", "list"), 0, stdout="No users found.\n")
        versions = self.sql("SELECT COUNT(*) FROM schema_migrations", ())
        self.assertEqual(versions, [(MIGRATIONS,)])


class StartupConfiguration(fc.CliTestCase):
    def test_broken_config_file_keeps_environment_and_data_dir(self):
        # A file that fails to load must not drop what the environment and --data-dir say:
        # the secret and the port given there still apply on top of the defaults.
        conf = os.path.join(self.tmp, "broken.toml")
        with open(conf, "w") as f:
            f.write("[server\nport = = 1\n")
        env = self.env(FOLIOARK__SERVER__PORT="7001", JWT_SECRET="env-secret-0123456789")
        proc = self.run_cli("config", "show", "-c", conf, "--no-redact", env=env, quiet=False)
        self.assertRun(proc, 0)
        self.assertIn("Failed to load config file, using defaults", proc.stderr)
        self.assertNotIn("Failed to load config file", proc.stdout)
        _, _, report = proc.stdout.partition("Application:\n")
        self.assertIn(f"  data_dir:           {self.data}\n", report)
        self.assertIn("  port:               7001\n", report)
        self.assertIn("  jwt_secret:         env-secret-0123456789\n", report)

    def test_logs_go_to_stderr_without_colour_when_not_a_terminal(self):
        # Standard output carries only the command's result, so `config show --json | jq`
        # works; colour codes would only garble a log file or a pipe.
        conf = os.path.join(self.tmp, "broken.toml")
        with open(conf, "w") as f:
            f.write("not toml [")
        coloured = self.env()
        del coloured["NO_COLOR"]
        for env in (coloured, self.env(NO_COLOR="1"), dict(coloured, NO_COLOR="")):
            with self.subTest(no_color=env.get("NO_COLOR")):
                proc = self.run_cli("config", "show", "--json", "-c", conf, env=env, quiet=False)
                line = next(l for l in proc.stderr.splitlines() if "Failed to load config file" in l)
                self.assertNotIn("\x1b[", line)
                json.loads(proc.stdout)

    def test_logs_on_a_terminal_are_coloured_unless_no_color(self):
        import pty
        conf = os.path.join(self.tmp, "broken.toml")
        with open(conf, "w") as f:
            f.write("not toml [")
        coloured = self.env()
        del coloured["NO_COLOR"]
        for env, expect_colour in ((coloured, True), (self.env(NO_COLOR="1"), False), (dict(coloured, NO_COLOR=""), True)):
            with self.subTest(no_color=env.get("NO_COLOR")):
                leader, follower = pty.openpty()
                try:
                    proc = subprocess.run([fc.EXE, "config", "show", "-c", conf, "--data-dir", self.data], cwd=self.tmp,
                                          env=env, stdout=subprocess.DEVNULL, stderr=follower, stdin=subprocess.DEVNULL,
                                          timeout=fc.TIMEOUT)
                    os.close(follower)
                    follower = None
                    text = b""
                    while True:
                        try:
                            chunk = os.read(leader, 65536)
                        except OSError:
                            break
                        if not chunk:
                            break
                        text += chunk
                finally:
                    if follower is not None:
                        os.close(follower)
                    os.close(leader)
                self.assertEqual(proc.returncode, 0)
                line = next(l for l in text.decode().splitlines() if "Failed to load config file" in l)
                self.assertEqual("\x1b[" in line, expect_colour, line)

    def test_log_level_filter(self):
        conf = os.path.join(self.tmp, "broken.toml")
        with open(conf, "w") as f:
            f.write("not toml [")
        # The warning comes from the executable's own target, which follows LOG_LEVEL.
        for extra, shown in (({"LOG_LEVEL": "error"}, False), ({"ROOT_LOG_LEVEL": "error"}, True),
                             ({"LOG_LEVEL": "error", "SPDLOG_LEVEL": "warn"}, True)):
            with self.subTest(extra=extra):
                proc = self.run_cli("config", "show", "-c", conf, env=self.env(**extra), quiet=False)
                self.assertEqual("Failed to load config file" in proc.stderr, shown, proc.stderr)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServeDispatch(fc.CliTestCase):
    def serve_until_listening(self, make_args, make_env):
        # A port picked free can be taken by a parallel test before the server binds it:
        # when that happens the start is tried again on another port.
        for attempt in range(3):
            port = free_port()
            log = open(os.path.join(self.tmp, f"serve-{attempt}.log"), "w+")
            self.addCleanup(log.close)
            proc = subprocess.Popen([fc.EXE] + make_args(port), cwd=self.tmp, env=make_env(port),
                                    stdout=subprocess.PIPE, stderr=log, text=True, stdin=subprocess.DEVNULL,
                                    start_new_session=True)
            self.addCleanup(proc.stdout.close)
            try:
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and proc.poll() is None:
                    log.seek(0)
                    if "Listening" in log.read():
                        return proc, log, port
                    time.sleep(0.2)
                log.seek(0)
                text = log.read()
                if proc.poll() is not None and "Address already in use" in text:
                    continue
                raise AssertionError(f"never listened: {text!r}")
            except BaseException:
                proc.kill()
                proc.wait()
                raise
        raise AssertionError("every port picked was taken before the server bound it")

    def test_port_option_applies_to_the_fallback_configuration(self):
        # A configuration file that fails to load: the defaults, the environment and
        # --data-dir apply, and serve --port still wins over the environment's port.
        conf = os.path.join(self.tmp, "broken.yaml")
        with open(conf, "w") as f:
            f.write("server: [unclosed\n")
        env = self.env(FOLIOARK__SERVER__PORT=str(free_port()))
        proc, log, port = self.serve_until_listening(
            lambda port: ["serve", "--port", str(port), "-c", conf, "--data-dir", self.data], lambda port: env)
        try:
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                  f"http://127.0.0.1:{port}/health/live"], capture_output=True, text=True, timeout=30)
            self.assertNotEqual(out.stdout, "000")
            self.assertTrue(os.path.exists(self.db_path))
        finally:
            proc.send_signal(signal.SIGTERM)
            status = proc.wait(timeout=60)
        log.seek(0)
        text = log.read()
        self.assertEqual(status, 0, text)
        self.assertIn("Failed to load config file, using defaults", text)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM schema_migrations", ()), [(MIGRATIONS,)])

    def test_no_subcommand_means_serve(self):
        proc, log, _ = self.serve_until_listening(
            lambda port: ["--data-dir", self.data], lambda port: self.env(FOLIOARK__SERVER__PORT=str(port)))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)


if __name__ == "__main__":
    fc.main()
