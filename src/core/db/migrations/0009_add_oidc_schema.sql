ALTER TABLE users ADD COLUMN oidc_subject TEXT;
ALTER TABLE users ADD COLUMN oidc_issuer TEXT;
ALTER TABLE users ADD COLUMN avatar_url TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_oidc_issuer_subject ON users (oidc_issuer, oidc_subject)
    WHERE oidc_issuer IS NOT NULL AND oidc_subject IS NOT NULL;

CREATE TABLE IF NOT EXISTS oidc_session (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    oidc_subject TEXT NOT NULL,
    oidc_issuer TEXT NOT NULL,
    oidc_session_id TEXT,
    id_token_hint TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_refreshed_at TEXT,
    revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_oidc_session_user_id ON oidc_session (user_id);
CREATE INDEX IF NOT EXISTS idx_oidc_session_subject ON oidc_session (oidc_subject);
CREATE INDEX IF NOT EXISTS idx_oidc_session_sid ON oidc_session (oidc_session_id);
CREATE INDEX IF NOT EXISTS idx_oidc_session_sub_iss_revoked ON oidc_session (oidc_subject, oidc_issuer, revoked);

CREATE TABLE IF NOT EXISTS oidc_group_mapping (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    oidc_group_claim TEXT NOT NULL UNIQUE,
    is_admin INTEGER NOT NULL DEFAULT 0,
    permissions TEXT,
    library_ids TEXT,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
