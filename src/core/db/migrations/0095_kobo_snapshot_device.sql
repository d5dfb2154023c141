-- Which device (a digest of its x-kobo-deviceid) a Kobo sync snapshot was made for, so that a
-- new sync keeps every other device's own snapshots, the one it is paging among them. NULL: a
-- snapshot of a sync without a device id, or one made before this column.
ALTER TABLE kobo_library_snapshot ADD COLUMN device TEXT;
CREATE INDEX IF NOT EXISTS idx_kobo_snapshot_user_device ON kobo_library_snapshot (user_id, device);
