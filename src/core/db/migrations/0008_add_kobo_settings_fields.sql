ALTER TABLE kobo_user_settings ADD COLUMN auto_add_to_shelf INTEGER NOT NULL DEFAULT 1;
ALTER TABLE kobo_user_settings ADD COLUMN progress_mark_as_reading_threshold INTEGER NOT NULL DEFAULT 1;
ALTER TABLE kobo_user_settings ADD COLUMN progress_mark_as_finished_threshold INTEGER NOT NULL DEFAULT 99;
