-- An intake file is its name and its bytes. A row records the bytes it was registered for (their
-- size, the store's entity tag and their SHA-256, where known), and other bytes later found under
-- its name are a file of their own, with a row of their own: a name is unique only among the
-- rows a review waits on.
CREATE TABLE bookdrop_file_bytes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER,
    status TEXT DEFAULT 'PENDING_REVIEW',
    original_metadata TEXT,
    fetched_metadata TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    object_key TEXT,
    object_etag TEXT,
    object_sha256 TEXT
);
-- The ids go on where they stood: a restore raises the sequence above what was given out.
INSERT INTO sqlite_sequence (name, seq) SELECT 'bookdrop_file_bytes', seq FROM sqlite_sequence WHERE name = 'bookdrop_file';
-- An upload recorded what it stored: its row takes that as the bytes it names.
INSERT INTO bookdrop_file_bytes (id, file_path, file_name, file_size, status, original_metadata, fetched_metadata,
                                 created_at, updated_at, object_key, object_etag, object_sha256)
SELECT f.id, f.file_path, f.file_name, f.file_size, f.status, f.original_metadata, f.fetched_metadata, f.created_at,
       f.updated_at, f.object_key, s.e_tag, nullif(s.sha256, '')
FROM bookdrop_file f
LEFT JOIN stored_object s ON s.object_key = coalesce(f.object_key, f.file_path) AND s.version_key IS NULL
                         AND (f.file_size IS NULL OR s.size = f.file_size);
DROP TABLE bookdrop_file;
ALTER TABLE bookdrop_file_bytes RENAME TO bookdrop_file;
CREATE UNIQUE INDEX idx_bookdrop_waiting_path ON bookdrop_file (file_path) WHERE status = 'PENDING_REVIEW';
CREATE UNIQUE INDEX idx_bookdrop_waiting_object_key ON bookdrop_file (object_key)
    WHERE object_key IS NOT NULL AND status = 'PENDING_REVIEW';
CREATE INDEX idx_bookdrop_path ON bookdrop_file (file_path);
CREATE INDEX idx_bookdrop_object_key ON bookdrop_file (object_key) WHERE object_key IS NOT NULL;
CREATE INDEX idx_bookdrop_status_created ON bookdrop_file (status, created_at);

-- A retirement names the version it retired, so that a collection never takes other bytes
-- written later under the same key: NULL where the retiring step did not know them.
ALTER TABLE retired_object ADD COLUMN size INTEGER;
ALTER TABLE retired_object ADD COLUMN e_tag TEXT;
ALTER TABLE retired_object ADD COLUMN sha256 TEXT;
