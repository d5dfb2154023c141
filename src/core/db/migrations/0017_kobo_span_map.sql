CREATE TABLE IF NOT EXISTS kobo_span_map (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    book_file_id INTEGER NOT NULL UNIQUE REFERENCES book_file(id) ON DELETE CASCADE,
    file_hash TEXT NOT NULL,
    span_map_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
