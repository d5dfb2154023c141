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
        ("a_command_s_help_names_the_global_options", ["health", "--help"], 0,
         ("stdout", "given before its name: -c,--config CONFIG, -d,--data-dir DATA_DIR")),
        ("a_nested_command_s_help_shows_them_first", ["user", "add", "--help"], 0,
         ("stdout", "folioark --data-dir ./data user add")),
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
        proc = self.run_cli("db", "info")
        self.assertRun(proc, 1, stdout="")
        self.assertTrue(proc.stderr.startswith(f"Error: failed to open SQLite database at '{self.data}/folioark.db': "),
                        proc.stderr)
        self.assertIn(f"Check that '{self.data}' is writable", proc.stderr)

    def test_paths_are_shown_absolute_and_normalised(self):
        # The working directory is self.tmp: each form names self.tmp/data.
        data = os.path.join(self.tmp, "data")
        for given in ("data", "./data", "data/", "./data/../data/."):
            with self.subTest(given):
                info = self.run_cli("db", "info", "--data-dir", given, data_dir=False)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertEqual(info.stdout.splitlines()[0], f"Database: {data}/folioark.db")
                health = self.run_cli("health", "--db", "--data-dir", given, data_dir=False)
                self.assertEqual(health.stdout.splitlines()[0], f"Data directory: {data}", health.stderr)

    def test_a_new_data_directory_is_said_once(self):
        # A command run without the server's --data-dir would otherwise fill another catalogue
        # and look as if it worked.
        cases = [
            ("user_add", ["user", "add", "bob", "--password", "bob-pass-1"]),
            ("db_info", ["db", "info"]),
            ("relative_path", ["user", "list"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                given = "rel-data" if name == "relative_path" else os.path.join(self.tmp, name)
                shown = os.path.join(self.tmp, given)
                first = self.run_cli(*args, "--data-dir", given, data_dir=False, quiet=False)
                self.assertEqual(first.returncode, 0, first.stderr)
                said = [l for l in first.stderr.splitlines() if "Created a new data directory" in l]
                self.assertEqual(len(said), 1, first.stderr)
                self.assertTrue(said[0].endswith(f" path={shown}"), said[0])
                again = self.run_cli("db", "info", "--data-dir", given, data_dir=False, quiet=False)
                self.assertNotIn("Created a new data directory", again.stderr)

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
                self.assertRegex(proc.stderr, r"(^|\n)Failed to run database migrations: .*modified")
                self.assertNotIn(".cpp", proc.stderr)

    def test_read_only_commands_never_migrate(self):
        # health last: it opens only a catalogue that is already there.
        for args in (["db", "info"], ["export", "1"], ["db", "backup", "copy.db"], ["health", "--db"]):
            with self.subTest(args=args):
                self.run_cli(*args)
                tables = self.sql("SELECT name FROM sqlite_master WHERE type = 'table'", ())
                self.assertEqual(tables, [])

    def test_listing_migrates_first(self):
        self.assertRun(self.run_cli("user", "list"), 0, stdout="No users found.\n")
        versions = self.sql("SELECT COUNT(*) FROM schema_migrations", ())
        self.assertEqual(versions, [(MIGRATIONS,)])


class StartupConfiguration(fc.CliTestCase):
    def write_conf(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_configuration_that_does_not_load_stops_every_command(self):
        # Starting on the defaults instead would serve a fresh catalogue from another data
        # directory, first-run setup open: to the operator the books would look lost.
        own_data = os.path.join(self.tmp, "own-data")
        good = self.write_conf("good.toml", f'[app]\npath_config = "{own_data}"\n')
        many = self.write_conf("many.toml", f'[app]\npath_config = "{own_data}"\n[server]\nmax_connections = "many"\n')
        broken = self.write_conf("broken.toml", "[server\nport = = 1\n")
        host = self.write_conf("host.toml", f'[app]\npath_config = "{own_data}"\n[server]\nlisten_address = "localhost"\n')
        missing = os.path.join(self.tmp, "missing.toml")
        cases = [
            ("bad_variable", ["-c", good], {"FOLIOARK_PORT": "abc"},
             'server.port: expected an integer from 1 to 65535, got "abc" (FOLIOARK_PORT)'),
            ("bad_file_value", ["-c", many], {},
             f'server.max_connections: expected an unsigned integer, got "many" ({many})'),
            ("file_that_does_not_parse", ["-c", broken], {}, f"could not parse configuration file {broken}: TOML"),
            ("missing_option_file", ["-c", missing], {}, f"configuration file {missing} does not exist (--config)"),
            ("missing_variable_file", [], {"FOLIOARK_CONFIG_PATH": missing},
             f"configuration file {missing} does not exist (FOLIOARK_CONFIG_PATH)"),
            # Refused with the other settings, before any bind (it used to be status 101 and
            # "Failed to bind address: not-an-ip:16471: Invalid argument").
            ("listen_address_not_an_ip", ["-c", good], {"FOLIOARK_LISTEN_ADDRESS": "not-an-ip"},
             "server.listen_address: expected an IP address (0.0.0.0 for every interface, 127.0.0.1 for this "
             'machine only), got "not-an-ip" (FOLIOARK_LISTEN_ADDRESS)'),
            ("listen_address_host_name_in_a_file", ["-c", host], {"FOLIOARK_LISTEN_ADDRESS": None},
             f'server.listen_address: expected an IP address (0.0.0.0 for every interface, 127.0.0.1 for this '
             f'machine only), got "localhost" ({host})'),
        ]
        for name, options, variables, message in cases:
            for command in (["serve"], ["user", "list"], ["config", "show"]):
                with self.subTest(name, command=command[0]):
                    env = self.env(APP_PATH_CONFIG=own_data, **variables)
                    # None takes a variable of the base environment away.
                    env = {k: v for k, v in env.items() if k not in variables or variables[k] is not None}
                    proc = self.run_cli(*command, *options, env=env, data_dir=False, quiet=False)
                    self.assertRun(proc, 1, stdout="")
                    self.assertTrue(proc.stderr.startswith("Configuration error: " + message), proc.stderr)
                    self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)
                    self.assertFalse(os.path.exists(own_data))

    def test_a_bad_value_hidden_by_a_later_source_is_warned(self):
        # The later source wins and the start goes on, but the bad source is named: taking the
        # variable away later would otherwise stop the server with no warning beforehand.
        port_file = self.write_conf("port.toml", '[server]\nport = "abc"\n')
        host_file = self.write_conf("host.toml", '[server]\nlisten_address = "nowhere"\n')
        good_file = self.write_conf("good.toml", "[server]\nport = 7001\n")
        cases = [
            ("prefixed_variable_under_single_name", [], {"FOLIOARK__SERVER__PORT": "abc", "FOLIOARK_PORT": "16471"},
             16471, ['server.port: expected an integer from 1 to 65535, got "abc" (FOLIOARK__SERVER__PORT)']),
            ("file_under_variable", ["-c", port_file], {"FOLIOARK_PORT": "16471"},
             16471, [f'server.port: expected an integer from 1 to 65535, got "abc" ({port_file})']),
            ("listen_address_in_a_file_under_variable", ["-c", host_file], {}, 6060,
             [f'server.listen_address: expected an IP address (0.0.0.0 for every interface, 127.0.0.1 for this '
              f'machine only), got "nowhere" ({host_file})']),
            ("good_value_under_variable", ["-c", good_file], {"FOLIOARK_PORT": "16471"}, 16471, []),
        ]
        for name, options, variables, port, problems in cases:
            with self.subTest(name):
                proc = self.run_cli("config", "show", "--json", *options, env=self.env(**variables), quiet=False)
                self.assertRun(proc, 0)
                self.assertEqual(json.loads(proc.stdout)["server"]["port"], port)
                warned = [l for l in proc.stderr.splitlines()
                          if "Configuration value ignored: a later source sets the same key" in l]
                self.assertEqual(len(warned), len(problems), proc.stderr)
                for line, problem in zip(warned, problems):
                    self.assertIn(" warning ", line)
                    self.assertIn(problem.replace('"', '\\"'), line)

    def test_a_log_level_that_names_no_level_is_warned(self):
        cases = [
            ("own_level", {"LOG_LEVEL": "loud"}, [("LOG_LEVEL", "loud")]),
            ("root_level", {"ROOT_LOG_LEVEL": "loud"}, [("ROOT_LOG_LEVEL", "loud")]),
            ("both", {"LOG_LEVEL": "Loud", "ROOT_LOG_LEVEL": "quiet"}, [("ROOT_LOG_LEVEL", "quiet"), ("LOG_LEVEL", "Loud")]),
            ("levels_in_capitals", {"LOG_LEVEL": "WARN", "ROOT_LOG_LEVEL": "Info"}, []),
        ]
        for name, variables, reported in cases:
            with self.subTest(name):
                proc = self.run_cli("config", "show", env=self.env(**variables), quiet=False)
                self.assertRun(proc, 0)
                warned = [l for l in proc.stderr.splitlines() if "Log level not understood" in l]
                self.assertEqual(len(warned), len(reported), proc.stderr)
                for line, (variable, value) in zip(warned, reported):
                    self.assertIn(f"variable={variable} value={value} levels=", line)

    def test_unknown_keys_are_warned_with_the_nearest_known_key(self):
        conf = self.write_conf("typo.toml", "[server]\nprot = 7001\n")
        env = self.env(FOLIOARK__SERVER__MAX_CONECTIONS="5")
        proc = self.run_cli("config", "show", "--json", "-c", conf, env=env, quiet=False)
        self.assertRun(proc, 0)
        warnings = [l for l in proc.stderr.splitlines() if "Unknown configuration key ignored" in l]
        self.assertEqual(len(warnings), 2, proc.stderr)
        self.assertIn(" warning ", warnings[0])
        for line, key, source, nearest in ((warnings[0], "server.prot", conf, "server.port"),
                                           (warnings[1], "server.max_conections", "FOLIOARK__SERVER__MAX_CONECTIONS",
                                            "server.max_connections")):
            self.assertIn(f"key={key}", line)
            self.assertIn(f"source={source}", line)
            self.assertIn(f"nearest_known_key={nearest}", line)
        doc = json.loads(proc.stdout)
        self.assertEqual(doc["server"]["port"], 6060)

    def test_logs_go_to_stderr_without_colour_when_not_a_terminal(self):
        # Standard output carries only the command's result, so `config show --json | jq`
        # works; colour codes would only garble a log file or a pipe.
        conf = self.write_conf("typo.toml", "[server]\nprot = 1\n")
        coloured = self.env()
        del coloured["NO_COLOR"]
        for env in (coloured, self.env(NO_COLOR="1"), dict(coloured, NO_COLOR="")):
            with self.subTest(no_color=env.get("NO_COLOR")):
                proc = self.run_cli("config", "show", "--json", "-c", conf, env=env, quiet=False)
                line = next(l for l in proc.stderr.splitlines() if "Unknown configuration key ignored" in l)
                self.assertNotIn("\x1b[", line)
                json.loads(proc.stdout)

    def test_logs_on_a_terminal_are_coloured_unless_no_color(self):
        import pty
        conf = self.write_conf("typo.toml", "[server]\nprot = 1\n")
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
                line = next(l for l in text.decode().splitlines() if "Unknown configuration key ignored" in l)
                self.assertEqual("\x1b[" in line, expect_colour, line)

    def test_log_level_filter(self):
        conf = self.write_conf("typo.toml", "[server]\nprot = 1\n")
        # The warning comes from the executable's own target, which follows LOG_LEVEL.
        for extra, shown in (({"LOG_LEVEL": "error"}, False), ({"ROOT_LOG_LEVEL": "error"}, True),
                             ({"LOG_LEVEL": "error", "SPDLOG_LEVEL": "warn"}, True)):
            with self.subTest(extra=extra):
                proc = self.run_cli("config", "show", "-c", conf, env=self.env(**extra), quiet=False)
                self.assertEqual("Unknown configuration key ignored" in proc.stderr, shown, proc.stderr)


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

    def test_port_option_wins_and_a_missing_secret_is_said_at_start(self):
        # serve --port wins over the environment's port; with no JWT_SECRET every restart
        # signs everyone out, which the start says once.
        conf = os.path.join(self.tmp, "good.yaml")
        with open(conf, "w") as f:
            f.write("server:\n  compression:\n    enabled: false\n")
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
        warnings = [l for l in text.splitlines() if "JWT_SECRET is not set" in l]
        self.assertEqual(len(warnings), 1, text)
        self.assertIn(" warning ", warnings[0])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM schema_migrations", ()), [(MIGRATIONS,)])

    def test_port_in_use_names_the_address_and_what_to_do(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            proc = self.run_cli("serve", "--port", str(port))
        self.assertRun(proc, 101, stdout="")
        last = proc.stderr.splitlines()[-1]
        self.assertEqual(last, f"Failed to bind address: 127.0.0.1:{port}: Address already in use; another program "
                               "(or another folioark) is listening on that port: stop it, or choose a free port with "
                               "--port or FOLIOARK_PORT")
        # No place in the sources, whoever built the executable where.
        self.assertNotIn(".cpp", proc.stderr)
        self.assertNotIn("fatal stop at", proc.stderr)

    def test_no_subcommand_means_serve(self):
        secret = "s" * 40
        proc, log, _ = self.serve_until_listening(
            lambda port: ["--data-dir", self.data],
            lambda port: self.env(FOLIOARK__SERVER__PORT=str(port), JWT_SECRET=secret))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)
        log.seek(0)
        self.assertNotIn("JWT_SECRET is not set", log.read())


if __name__ == "__main__":
    fc.main()
