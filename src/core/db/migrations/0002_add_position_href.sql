ALTER TABLE user_book_file_progress ADD COLUMN position_href TEXT;
