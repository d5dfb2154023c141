-- Keys name one object for good: a record keeps its name (`object_key`, the key older versions
-- wrote in place) and, in `version_key`, the key of the one version it serves; NULL where the
-- object still lies under its name (written or adopted before versions). A new version is
-- written under a key of its own and recorded by the transaction that switches the rows to it.
ALTER TABLE stored_object ADD COLUMN version_key TEXT;
CREATE UNIQUE INDEX stored_object_version_key ON stored_object (version_key) WHERE version_key IS NOT NULL;

-- Versions a record served until another took its place, with when (Unix seconds): the
-- orphan collection removes each once it has been unreferenced for its grace window, so a
-- catalogue restored from a backup taken before the change still finds the bytes it names.
CREATE TABLE retired_object (
    object_key TEXT PRIMARY KEY NOT NULL,
    retired_at INTEGER NOT NULL
);
