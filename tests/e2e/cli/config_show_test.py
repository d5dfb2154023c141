"""config show: the effective configuration, secrets masked unless asked for."""

import json

import folioark_cli as fc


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
        self.assertEqual(lines[9:], [
            "", "Server:", "  port:               6060", "  compression:        true", "  min_response_size:  1024",
            "", "Metadata:", "  google_books_key:   (not set)", "  comicvine_key:      (not set)",
            "  audible_domain:     (not set)", "",
        ])

    def test_default_json(self):
        proc = self.run_cli("config", "show", "--json")
        self.assertRun(proc, 0, stderr="")
        doc = json.loads(proc.stdout)
        self.assertEqual(list(doc), ["app", "server", "metadata"])
        self.assertEqual(list(doc["app"]), ["path_config", "bookdrop_folder", "version", "cors_allowed_origins",
                                            "remote_auth_enabled", "force_disable_oidc", "disk_type", "jwt_secret"])
        self.assertEqual(doc["server"], {"port": 6060, "compression_enabled": True, "compression_min_response_size": 1024})
        self.assertEqual(doc["metadata"], {"google_books_api_key": None, "comicvine_api_key": None, "audible_domain": None})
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
