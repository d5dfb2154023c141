CREATE INDEX IF NOT EXISTS idx_bm_language ON book_metadata (language);
CREATE INDEX IF NOT EXISTS idx_bm_publisher ON book_metadata (publisher);
CREATE INDEX IF NOT EXISTS idx_bm_narrator ON book_metadata (narrator);
CREATE INDEX IF NOT EXISTS idx_bm_published_date ON book_metadata (published_date);
CREATE INDEX IF NOT EXISTS idx_bma_author_book ON book_metadata_author_mapping (author_id, book_id);
CREATE INDEX IF NOT EXISTS idx_bmc_category_book ON book_metadata_category_mapping (category_id, book_id);
CREATE INDEX IF NOT EXISTS idx_bmt_tag_book ON book_metadata_tag_mapping (tag_id, book_id);
CREATE INDEX IF NOT EXISTS idx_bmm_mood_book ON book_metadata_mood_mapping (mood_id, book_id);
-- ISBN look-ups must repeat these expressions exactly for SQLite to use the indexes.
CREATE INDEX IF NOT EXISTS idx_bm_isbn13_norm ON book_metadata (UPPER(REPLACE(REPLACE(isbn_13, '-', ''), ' ', '')));
CREATE INDEX IF NOT EXISTS idx_bm_isbn10_norm ON book_metadata (UPPER(REPLACE(REPLACE(isbn_10, '-', ''), ' ', '')));
