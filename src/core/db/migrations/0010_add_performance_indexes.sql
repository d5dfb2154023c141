CREATE INDEX IF NOT EXISTS idx_book_library_path_id ON book (library_path_id);
-- Live books are the ones every listing asks for; a partial index serves them better.
DROP INDEX IF EXISTS idx_book_deleted;
CREATE INDEX IF NOT EXISTS idx_book_not_deleted ON book (library_id) WHERE deleted = 0 OR deleted IS NULL;
