-- An upload into the bookdrop of bytes a file waiting for review already holds keeps nothing
-- more: it looks them up by their SHA-256 among the waiting files.
CREATE INDEX idx_bookdrop_waiting_sha256 ON bookdrop_file (object_sha256)
    WHERE status = 'PENDING_REVIEW' AND object_sha256 IS NOT NULL;
