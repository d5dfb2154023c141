-- The per-book statistics (genres, page-turner scores, the completion race) read a user's
-- sessions book by book in start order, with their end and length: with these columns in the
-- index they read it alone, in order, instead of visiting every session row and sorting. It
-- serves every lookup the narrower (user_id, book_id) index served, which it replaces.
CREATE INDEX IF NOT EXISTS idx_rs_user_book_time ON reading_sessions (user_id, book_id, start_time, end_time, duration_seconds);
DROP INDEX IF EXISTS idx_rs_user_book;
