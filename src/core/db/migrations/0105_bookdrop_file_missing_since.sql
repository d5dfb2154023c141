-- A waiting intake file that a scan's listing lacks, and that the store then confirms is not
-- there, is noted as missing since then rather than discarded: a share not mounted for a moment
-- or a listing that lags looks the same. A scan at least 15 minutes later that misses it again,
-- and whose look at the store confirms it, discards it; a scan that lists it clears the note.
ALTER TABLE bookdrop_file ADD COLUMN missing_since TEXT;
