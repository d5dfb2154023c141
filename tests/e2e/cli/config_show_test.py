"""config show: the effective configuration, secrets masked unless asked for.

The keys come from the configuration reference's table, which the reference test keeps equal
to the keys the loader reads; its rows that say "Secret" are the secrets."""

import json
import os
import re

import folioark_cli as fc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SECTIONS = [("app", "Application"), ("server", "Server"), ("metadata", "Metadata"), ("storage", "Storage")]
# Credentials that are never shown, masked or not.
HIDDEN = ("app.oidc.", "app.setup_token", "storage.key", "storage.secret")
# The text form's labels that are not the key's own name within its section.
LABELS = {"app.path_config": "data_dir", "app.cors.allowed_origins": "cors", "app.remote_auth.enabled": "remote_auth",
          "server.compression.enabled": "compression", "server.compression.min_response_size": "min_response_size",
          "metadata.google_books_api_key": "google_books_key", "metadata.comicvine_api_key": "comicvine_key"}


def reference_rows():
    """(dotted key, meaning) of every row of the configuration reference's settings table."""
    with open(os.path.join(ROOT, "docs", "reference", "configuration.md")) as f:
        text = f.read()
    return re.findall(r"^\| `([a-z_.]+)` \| [^|]* \| [^|]* \| (.*) \|$", text, re.M)


def hidden(key):
    return key.startswith(HIDDEN[0]) or key in HIDDEN[1:]


def variable(key):
    return "FOLIOARK__" + key.upper().replace(".", "__")


def text_sections(stdout):
    """{title: {label: value}} of the text form."""
    out, current = {}, None
    for line in stdout.split("\n"):
        if line.endswith(":") and not line.startswith(" "):
            current = out.setdefault(line[:-1], {})
        elif line.startswith("  "):
            label, _, value = line[2:].partition(":")
            current[label] = value.strip()
    return out


class ConfigShow(fc.CliTestCase):
    def test_default_text_says_no_secret_is_set(self):
        proc = self.run_cli("config", "show")
        self.assertRun(proc, 0, stderr="")
        lines = proc.stdout.split("\n")
        self.assertEqual(lines[:8], [
            "Application:",
            f"  data_dir:           {self.data}",
            f"  bookdrop_folder:    {self.data}/bookdrop",
            "  version:            development",
            "  disk_type:          LOCAL",
            "  cors:               *",
            "  remote_auth:        false",
            "  force_disable_oidc: false",
        ])
        # The secret in use is made afresh by each start: shown, masked, it would pass for a stored one.
        self.assertEqual(lines[8], "  jwt_secret:         (not set: a new one is made at each start, so logins end "
                                   "when the server restarts)")
        server = lines.index("Server:")
        self.assertEqual(lines[server - 1:server + 4], [
            "", "Server:", "  port:               6060", "  compression:        true", "  min_response_size:  1024"])
        metadata = lines.index("Metadata:")
        self.assertEqual(lines[metadata - 1:metadata + 4], [
            "", "Metadata:", "  google_books_key:   (not set)", "  comicvine_key:      (not set)",
            "  audible_domain:     (not set)"])
        # Where the server listens and which store it uses can be read off.
        shown = text_sections(proc.stdout)
        self.assertEqual(list(shown), [title for _, title in SECTIONS])
        self.assertEqual(shown["Server"]["listen_address"], "127.0.0.1")
        self.assertEqual(shown["Storage"]["backend"], "local")
        self.assertEqual(shown["Storage"]["local_root"], "(not set)")
        self.assertEqual(shown["Storage"]["max_concurrency"], "32")
        # A label longer than the column keeps a space before its value.
        self.assertIn("  max_connections_per_address: 64\n", proc.stdout)

    def test_default_json(self):
        proc = self.run_cli("config", "show", "--json")
        self.assertRun(proc, 0, stderr="")
        doc = json.loads(proc.stdout)
        self.assertEqual(list(doc), ["app", "server", "metadata", "storage"])
        self.assertEqual(list(doc["app"])[:8], ["path_config", "bookdrop_folder", "version", "cors_allowed_origins",
                                                "remote_auth_enabled", "force_disable_oidc", "disk_type", "jwt_secret"])
        self.assertEqual(list(doc["server"].items())[:3],
                         [("port", 6060), ("compression_enabled", True), ("compression_min_response_size", 1024)])
        self.assertEqual(list(doc["metadata"].items())[:3],
                         [("google_books_api_key", None), ("comicvine_api_key", None), ("audible_domain", None)])
        self.assertEqual(doc["server"]["listen_address"], "127.0.0.1")
        self.assertEqual(doc["server"]["max_connections"], 512)
        self.assertEqual(doc["storage"]["backend"], "local")
        self.assertIsNone(doc["storage"]["bucket"])
        self.assertIs(doc["storage"]["presigned_downloads"], False)
        self.assertIsNone(doc["app"]["jwt_secret"])
        # --no-redact has no stored secret to show either.
        full = json.loads(self.run_cli("config", "show", "--json", "--no-redact").stdout)
        self.assertIsNone(full["app"]["jwt_secret"])

    def test_masking_table(self):
        cases = [
            ("JWT_SECRET", "abcd", "jwt_secret", "****"),
            ("JWT_SECRET", "abcde", "jwt_secret", "abcd****"),
            ("JWT_SECRET", "abcéfghijk", "jwt_secret", "abc****"),  # never half a character
            ("GOOGLE_BOOKS_API_KEY", "AIzaSyExampleKey", "google_books_key", "AIza****"),
            ("COMICVINE_API_KEY", "0123456789", "comicvine_key", "0123****"),
            ("AUDIBLE_DOMAIN", "audible.co.uk", "audible_domain", "audible.co.uk"),
        ]
        for var, value, label, shown in cases:
            with self.subTest(var=var, value=value):
                proc = self.run_cli("config", "show", env=self.env(**{var: value}))
                self.assertRun(proc, 0)
                self.assertIn(f"  {label + ':':<20}{shown}\n", proc.stdout)
                if shown != value:
                    self.assertNotIn(value, proc.stdout)
                full = self.run_cli("config", "show", "--json", "--no-redact", env=self.env(**{var: value}))
                self.assertIn(json.dumps(value, ensure_ascii=False), full.stdout)

    def test_every_key_is_shown_but_the_credentials_and_every_secret_is_hidden_or_masked(self):
        rows = reference_rows()
        self.assertGreater(len(rows), 60, "the reference's settings table was not found")
        secrets = {key: f"Distinct-{key}-value" for key, meaning in rows if re.search(r"\bSecret\b", meaning)}
        self.assertTrue({"app.jwt_secret", "app.setup_token", "storage.secret"} <= set(secrets), secrets)
        plain = {"storage.bucket": "the-shelf-bucket", "storage.endpoint": "http://127.0.0.1:9000",
                 "storage.max_concurrency": "7", "app.kobo_sync_page_size": "25"}
        env = self.env(**{variable(key): value for key, value in {**secrets, **plain}.items()})
        for flags in ([], ["--no-redact"]):
            with self.subTest(flags=flags):
                doc_run = self.run_cli("config", "show", "--json", *flags, env=env)
                text_run = self.run_cli("config", "show", *flags, env=env)
                self.assertRun(doc_run, 0, stderr="")
                self.assertRun(text_run, 0, stderr="")
                doc = json.loads(doc_run.stdout)
                text = text_sections(text_run.stdout)
                self.assertEqual(list(doc), [name for name, _ in SECTIONS])
                self.assertEqual(list(text), [title for _, title in SECTIONS])
                for name, title in SECTIONS:
                    keys = [key for key, _ in rows if key.startswith(name + ".")]
                    shown = {key: key[len(name) + 1:].replace(".", "_") for key in keys if not hidden(key)}
                    self.assertEqual(sorted(doc[name]), sorted(shown.values()), name)
                    self.assertEqual(sorted(text[title]), sorted(LABELS.get(k, v) for k, v in shown.items()), title)
                for key, value in secrets.items():
                    name, rest = key.split(".", 1)
                    flat = rest.replace(".", "_")
                    title = dict(SECTIONS)[name]
                    if hidden(key) or not flags:
                        self.assertNotIn(value, doc_run.stdout, key)
                        self.assertNotIn(value, text_run.stdout, key)
                    if hidden(key):
                        self.assertNotIn(flat, doc[name], key)
                        continue
                    expected = value if flags else value[:4] + "****"
                    self.assertEqual(doc[name][flat], expected, key)
                    self.assertEqual(text[title][LABELS.get(key, flat)], expected, key)
                self.assertEqual(doc["storage"]["bucket"], "the-shelf-bucket")
                self.assertEqual(doc["storage"]["endpoint"], "http://127.0.0.1:9000")
                self.assertEqual(doc["storage"]["max_concurrency"], 7)
                self.assertEqual(doc["app"]["kobo_sync_page_size"], 25)
                self.assertEqual(text["Storage"]["bucket"], "the-shelf-bucket")

    def test_secrets_outside_the_report_never_show(self):
        env = self.env(SPACES_SECRET="spaces-secret-value", SETUP_TOKEN="setup-token-value",
                       OIDC_CLIENT_SECRET="oidc-secret-value")
        for flags in ([], ["--json"], ["--no-redact"], ["--json", "--no-redact"]):
            with self.subTest(flags=flags):
                proc = self.run_cli("config", "show", *flags, env=env)
                self.assertRun(proc, 0)
                for secret in ("spaces-secret-value", "setup-token-value", "oidc-secret-value"):
                    self.assertNotIn(secret, proc.stdout)


if __name__ == "__main__":
    fc.main()
