ALTER TABLE kobo_snapshot_book ADD COLUMN metadata_updated_at TEXT;
