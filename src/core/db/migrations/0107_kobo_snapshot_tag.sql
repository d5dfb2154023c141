-- The collections (tags) a Kobo sync that pages has already sent the device, by the tag's id,
-- so that the next page carries on with the rest and tells none twice. Kept only while the
-- sync pages: a finished sync clears them, and they go with their snapshot.
CREATE TABLE IF NOT EXISTS kobo_snapshot_tag (
    snapshot_id TEXT NOT NULL REFERENCES kobo_library_snapshot(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL,
    PRIMARY KEY (snapshot_id, tag_id)
) WITHOUT ROWID;
