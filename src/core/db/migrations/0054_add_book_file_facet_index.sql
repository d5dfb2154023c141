-- The file type and file size facets read the type and size of every book file in one pass;
-- this index answers it alone, without the file rows' names, paths and hashes.
CREATE INDEX IF NOT EXISTS idx_book_file_facets ON book_file (is_book, book_id, book_type, file_size_kb);
