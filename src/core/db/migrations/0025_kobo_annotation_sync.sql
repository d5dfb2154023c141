CREATE TABLE IF NOT EXISTS kobo_device (
    hardware_id TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    last_seen_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_kobo_device_user ON kobo_device (user_id);

-- Every highlight stored so far was made in the web reader.
ALTER TABLE annotation ADD COLUMN source TEXT NOT NULL DEFAULT 'WEB';
ALTER TABLE annotation ADD COLUMN external_id TEXT;
ALTER TABLE annotation ADD COLUMN external_location TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_ann_external ON annotation (user_id, source, external_id) WHERE external_id IS NOT NULL;
