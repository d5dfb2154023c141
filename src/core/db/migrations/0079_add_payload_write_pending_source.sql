-- The content hash of the file a noted write-back was made from: a resume records the version
-- only while the file's row still records that source, never over a file put in its place since.
-- A note from before has none, and is checked against the row as it was read.
ALTER TABLE payload_write_pending ADD COLUMN source_sha256 TEXT;
