-- A library scan that finds a file's payload object neither listed nor answered by a HEAD
-- notes the file here, with the time it first did so; only a later scan that finds it missing
-- again, once enough time has passed, acts on it. One missed listing therefore never removes a
-- book. `trashed` says that the scan moved the book to the trash for this file, so that the
-- book comes back when the object is listed again; the row of such a file is kept, which keeps
-- its object from the orphan collection.
CREATE TABLE IF NOT EXISTS book_file_missing (
    book_file_id INTEGER PRIMARY KEY REFERENCES book_file(id) ON DELETE CASCADE,
    first_missed_at TEXT NOT NULL,
    trashed INTEGER NOT NULL DEFAULT 0
);
