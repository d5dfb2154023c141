-- A new book's rows are committed before its cover, thumbnail and sidecar are written. A book
-- whose ingest stopped in between keeps its row here, so that the next start completes what it
-- lacks; the ingest removes the row once they are written.
CREATE TABLE IF NOT EXISTS book_artifact_pending (
    book_id INTEGER PRIMARY KEY REFERENCES book(id) ON DELETE CASCADE,
    book_file_id INTEGER NOT NULL REFERENCES book_file(id) ON DELETE CASCADE
);
