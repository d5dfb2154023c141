ALTER TABLE book_metadata ADD COLUMN cover_palette TEXT;
