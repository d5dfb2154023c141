-- A book deleted for good takes its snapshot rows with it, so a sync that compares a device's
-- last snapshot with the shelf of now no longer finds it: the device would keep it for good.
-- What a snapshot held of a book deleted for good is kept here, for that snapshot, whatever
-- road deleted the book (its own deletion, its library's, a scan's), and the next sync
-- announces it removed. A snapshot's rows here go with the snapshot.
CREATE TABLE kobo_snapshot_removed_book (
    snapshot_id TEXT NOT NULL REFERENCES kobo_library_snapshot(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL,
    PRIMARY KEY (snapshot_id, book_id)
) WITHOUT ROWID;

CREATE TRIGGER kobo_snapshot_book_outlives_its_book
BEFORE DELETE ON book
BEGIN
    INSERT OR IGNORE INTO kobo_snapshot_removed_book (snapshot_id, book_id)
    SELECT snapshot_id, book_id FROM kobo_snapshot_book WHERE book_id = OLD.id;
END;

-- The trigger and the cascade of a book's deletion find its snapshot rows by book.
CREATE INDEX IF NOT EXISTS idx_kobo_snapshot_book_book ON kobo_snapshot_book (book_id);
