-- Audit rows, refresh tokens and ended OpenID sessions age out, and one owner's audit rows and
-- refresh tokens are bounded: each of these reads is one seek into the rows it counts or
-- removes, at a cost that does not grow with the table.
CREATE INDEX IF NOT EXISTS idx_al_user_created ON audit_log (user_id, created_at);
CREATE INDEX IF NOT EXISTS idx_refresh_token_user_revoked ON refresh_token (user_id, revoked, id);
CREATE INDEX IF NOT EXISTS idx_refresh_token_expiry ON refresh_token (expiry_date);
CREATE INDEX IF NOT EXISTS idx_refresh_token_revocation ON refresh_token (revocation_date);
CREATE INDEX IF NOT EXISTS idx_oidc_session_revoked ON oidc_session (revoked, created_at);
CREATE INDEX IF NOT EXISTS idx_oidc_session_user_live ON oidc_session (user_id, revoked, id);
CREATE INDEX IF NOT EXISTS idx_task_history_created ON task_history (created_at);
