-- A failed sign-in under a user's name is the caller's doing: it counts toward the hourly bound
-- of the caller's network (its caller key's text), not of the user it names, so that strangers'
-- guesses cannot use up the hour in which the user's own sign-in would be recorded. NULL: the row
-- counts toward its user's bound (or, without one, toward every caller who is none).
ALTER TABLE audit_log ADD COLUMN counted_to TEXT;
CREATE INDEX IF NOT EXISTS idx_al_counted_to_created ON audit_log (counted_to, created_at) WHERE counted_to IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_al_user_owned_created ON audit_log (user_id, created_at) WHERE counted_to IS NULL;
