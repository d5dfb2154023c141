-- The OPDS catalogue's default order (newest first, undated books last, the id breaking ties)
-- read from an index in that order, so a page reads its own rows instead of sorting every
-- live book first.
CREATE INDEX IF NOT EXISTS idx_book_live_recent_order ON book (added_on IS NULL, added_on DESC, id DESC)
    WHERE COALESCE(deleted, 0) = 0;
