-- Thresholds become fractional percentages.
CREATE TABLE IF NOT EXISTS kobo_user_settings_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL UNIQUE REFERENCES users(id) ON DELETE CASCADE,
    token TEXT NOT NULL,
    sync_enabled INTEGER NOT NULL DEFAULT 1,
    two_way_progress_sync INTEGER,
    hardcover_api_key TEXT,
    hardcover_sync_enabled INTEGER NOT NULL DEFAULT 0,
    auto_add_to_shelf INTEGER NOT NULL DEFAULT 1,
    progress_mark_as_reading_threshold REAL NOT NULL DEFAULT 1.0,
    progress_mark_as_finished_threshold REAL NOT NULL DEFAULT 99.0
);
INSERT INTO kobo_user_settings_new (id, user_id, token, sync_enabled, two_way_progress_sync, hardcover_api_key,
                                    hardcover_sync_enabled, auto_add_to_shelf, progress_mark_as_reading_threshold,
                                    progress_mark_as_finished_threshold)
SELECT id, user_id, token, sync_enabled, two_way_progress_sync, hardcover_api_key, hardcover_sync_enabled, auto_add_to_shelf,
       CAST(progress_mark_as_reading_threshold AS REAL), CAST(progress_mark_as_finished_threshold AS REAL)
FROM kobo_user_settings;
DROP TABLE kobo_user_settings;
ALTER TABLE kobo_user_settings_new RENAME TO kobo_user_settings;
