-- The catalogue's own name, given once when the catalogue is made and kept for its whole life:
-- a backup copies it and a restore keeps it, so a restored catalogue is still the same one. The
-- object store records the name of the catalogue it belongs to and refuses any other.
CREATE TABLE IF NOT EXISTS catalogue_identity (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    catalogue_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO catalogue_identity (id, catalogue_id) VALUES (1, lower(hex(randomblob(16))));
