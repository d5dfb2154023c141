ALTER TABLE bookdrop_file ADD COLUMN object_key TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_bookdrop_object_key ON bookdrop_file (object_key) WHERE object_key IS NOT NULL;
