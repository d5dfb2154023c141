-- Every page of a Kobo sync asks for the snapshot's next books not yet sent. Without this the
-- lookup walks past every book already sent, so each page of a large shelf cost more than the
-- one before it; with it a page reads only the rows it returns.
CREATE INDEX IF NOT EXISTS idx_kobo_snapshot_book_unsent ON kobo_snapshot_book (snapshot_id, book_id) WHERE synced = 0;
