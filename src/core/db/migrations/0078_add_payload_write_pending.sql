-- A write-back's rewritten payload on its way to the store, noted before its PUT and removed by
-- the transaction that records it in the file's row. A process killed in between leaves the
-- store holding bytes the row does not name (the payload keeps its key); the next write-back of
-- the file finds the note and records the object once the store shows that it holds it.
CREATE TABLE IF NOT EXISTS payload_write_pending (
    book_file_id INTEGER PRIMARY KEY REFERENCES book_file(id) ON DELETE CASCADE,
    object_key TEXT NOT NULL,
    size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    md5_tag TEXT NOT NULL,
    parts_tag TEXT,
    partial_md5 TEXT
);
