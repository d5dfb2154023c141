CREATE INDEX IF NOT EXISTS idx_bm_title_nocase ON book_metadata (title COLLATE NOCASE, book_id);
CREATE INDEX IF NOT EXISTS idx_book_added_on ON book (added_on);
CREATE INDEX IF NOT EXISTS idx_bm_series_nocase ON book_metadata (series_name COLLATE NOCASE, series_number, book_id);
