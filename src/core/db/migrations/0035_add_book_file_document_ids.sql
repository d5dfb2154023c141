-- The document ids a KOReader device sends for a file: the MD5 of 1,024-byte samples at fixed
-- offsets ("binary" matching) and the MD5 of the file name ("filename" matching). Files
-- catalogued before these columns are filled in once at start.
ALTER TABLE book_file ADD COLUMN partial_md5 TEXT;
ALTER TABLE book_file ADD COLUMN file_name_md5 TEXT;
CREATE INDEX IF NOT EXISTS idx_book_file_partial_md5 ON book_file (partial_md5);
CREATE INDEX IF NOT EXISTS idx_book_file_file_name_md5 ON book_file (file_name_md5);
