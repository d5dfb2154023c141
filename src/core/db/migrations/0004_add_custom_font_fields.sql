ALTER TABLE custom_font ADD COLUMN font_name TEXT NOT NULL DEFAULT '';
ALTER TABLE custom_font ADD COLUMN original_file_name TEXT NOT NULL DEFAULT '';
ALTER TABLE custom_font ADD COLUMN file_size INTEGER NOT NULL DEFAULT 0;
-- Fonts stored before had no family name: show them under their file name.
UPDATE custom_font SET font_name = file_name WHERE font_name = '';
