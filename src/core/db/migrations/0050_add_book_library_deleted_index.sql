-- Every listing counts the live books of the caller's libraries. With both columns in one
-- index that count reads the index alone instead of visiting every book row.
CREATE INDEX IF NOT EXISTS idx_book_library_deleted ON book (library_id, deleted);
