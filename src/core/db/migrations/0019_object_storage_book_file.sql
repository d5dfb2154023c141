ALTER TABLE book_file ADD COLUMN object_key TEXT;
ALTER TABLE book_file ADD COLUMN object_etag TEXT;
ALTER TABLE book_file ADD COLUMN file_size_bytes INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS idx_book_file_object_key ON book_file (object_key) WHERE object_key IS NOT NULL;
