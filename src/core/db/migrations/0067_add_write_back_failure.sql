-- A write-back that failed for a reason no retry mends (no writer can take the file, the store
-- refuses it, its object is gone) keeps the book's mark with the failure's text in `failed`:
-- the book stays listed as not written back, a start does not try it again, and the book's
-- next edit marks it anew (clearing `failed`). A failure that may pass (the store unreachable
-- or failing, the database busy) leaves `failed` empty and the mark for the retries.
ALTER TABLE book_write_back_pending ADD COLUMN failed TEXT;
