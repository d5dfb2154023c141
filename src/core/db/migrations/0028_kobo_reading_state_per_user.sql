-- Reading state is kept per user and entitlement; rows without a user cannot be reached.
CREATE TABLE kobo_reading_state_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    entitlement_id TEXT NOT NULL,
    created TEXT,
    last_modified TEXT,
    priority_timestamp TEXT,
    current_bookmark_json TEXT,
    statistics_json TEXT,
    status_info_json TEXT,
    last_modified_string TEXT,
    UNIQUE (user_id, entitlement_id)
);
INSERT INTO kobo_reading_state_new (id, user_id, entitlement_id, created, last_modified, priority_timestamp,
                                    current_bookmark_json, statistics_json, status_info_json, last_modified_string)
SELECT id, user_id, entitlement_id, created, last_modified, priority_timestamp, current_bookmark_json, statistics_json,
       status_info_json, last_modified_string
FROM kobo_reading_state
WHERE user_id IS NOT NULL;
DROP TABLE kobo_reading_state;
ALTER TABLE kobo_reading_state_new RENAME TO kobo_reading_state;
CREATE INDEX idx_kobo_reading_state_user ON kobo_reading_state (user_id);
