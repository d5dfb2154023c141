-- The record of every stored object other than a book's payload (whose `book_file` row holds
-- its own): pictures and their WebP forms, thumbnails, sidecars, intake files, fonts, icons.
-- A row is written in the transaction of the rows that name the object, from what the write's
-- check saw. `source_sha256` names what a derived object was made from (the cover a thumbnail
-- or a WebP form was made of), so that a form left from another source is made again.
-- Objects without a row are absent to readers until a checked source gives them one.
CREATE TABLE stored_object (
    object_key TEXT PRIMARY KEY NOT NULL,
    size INTEGER NOT NULL CHECK (size >= 0),
    sha256 TEXT NOT NULL,
    e_tag TEXT,
    source_sha256 TEXT,
    recorded_at TEXT NOT NULL DEFAULT (datetime('now'))
);
