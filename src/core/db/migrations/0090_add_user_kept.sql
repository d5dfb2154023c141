-- What each user keeps, kind by kind (core/users/user_bounds.hpp): records and bytes, kept true
-- by triggers the program makes from its declaration of the kinds, so that a write is checked
-- against its owner's bounds without counting a table.
CREATE TABLE IF NOT EXISTS user_kept (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    records INTEGER NOT NULL DEFAULT 0,
    bytes INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (user_id, kind)
) WITHOUT ROWID;
