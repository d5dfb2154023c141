-- The order of the changes that replace versions, one tick each: a count, not a clock, so that
-- what a copy of the catalogue may name is told exactly, however fast the changes come and
-- whatever the machine's clock does.
CREATE TABLE version_clock (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    tick INTEGER NOT NULL
);
INSERT INTO version_clock (id, tick) VALUES (1, 0);

-- A version a change replaced (a new picture, sidecar, photo, font or icon, a book file written
-- back) is marked so, with the tick of the change that made it the one served (NULL where that
-- is unknown) and the tick of the change that replaced it: the versions before the one a change
-- replaced, that no copy of the catalogue can name, go at once instead of waiting out the
-- retention window.
ALTER TABLE retired_object ADD COLUMN replaced INTEGER NOT NULL DEFAULT 0;
ALTER TABLE retired_object ADD COLUMN served_from INTEGER;
ALTER TABLE retired_object ADD COLUMN replaced_at INTEGER;

-- The copies of the catalogue its own command made (`db backup`): when each began (Unix seconds),
-- the process taking it, and the ticks of the version clock when it began and, once it was whole,
-- when it ended. A copy names every version served at a tick between the two.
CREATE TABLE catalogue_copy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at INTEGER NOT NULL,
    pid INTEGER NOT NULL,
    began INTEGER NOT NULL,
    ended INTEGER
);
