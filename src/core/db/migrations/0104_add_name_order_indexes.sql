-- The author and series lists are read in pages in the order they are shown: each page is one
-- seek into these indexes and a walk of its own rows, never a sort of the whole list. Names
-- that compare equal without regard to case come in byte order, so every list has one order
-- that a page can resume from; the books of one series name come in series order.
CREATE INDEX IF NOT EXISTS idx_author_name_order ON author (name COLLATE NOCASE, id);
CREATE INDEX IF NOT EXISTS idx_author_sort_order ON author (COALESCE(sort_name, name) COLLATE NOCASE, id);
CREATE INDEX IF NOT EXISTS idx_bm_series_or_title_order ON book_metadata (
    COALESCE(series_name, title) COLLATE NOCASE,
    COALESCE(series_name, title),
    series_number,
    title COLLATE NOCASE
);
