-- Browse listings filter live books with COALESCE(deleted, 0) = 0; a partial index with that
-- exact condition, newest first, gives the page sorted by added date (newest first, ties by id)
-- its order without a sort step.
CREATE INDEX IF NOT EXISTS idx_book_live_added_on ON book (added_on DESC) WHERE COALESCE(deleted, 0) = 0;
