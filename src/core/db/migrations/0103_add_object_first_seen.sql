-- An object the store dates ahead of the clock (its file's time set forward, a clock that ran
-- ahead) is judged by when a collection first saw it, unreferenced, with those bytes: its key, the
-- Unix second of that pass, and the size and entity tag it was listed with.
CREATE TABLE object_first_seen (
    object_key TEXT PRIMARY KEY NOT NULL,
    first_seen_at INTEGER NOT NULL,
    size INTEGER NOT NULL,
    e_tag TEXT
);
