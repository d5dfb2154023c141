-- A metadata edit whose fields written into a book's files changed marks the book here, in the
-- edit's own transaction; the write-back removes the mark once it has run. A process stopped in
-- between leaves the mark, and the next start writes the stored metadata back. `generation`
-- grows with every mark, so a write-back that loaded an older edit never removes a newer mark;
-- `cleared` lists the fields the marking edits emptied (comma-separated column names), which
-- the writers remove from the file.
CREATE TABLE IF NOT EXISTS book_write_back_pending (
    book_id INTEGER PRIMARY KEY REFERENCES book(id) ON DELETE CASCADE,
    generation INTEGER NOT NULL DEFAULT 1,
    cleared TEXT NOT NULL DEFAULT ''
);
