ALTER TABLE cbx_viewer_preference ADD COLUMN reading_direction TEXT;
