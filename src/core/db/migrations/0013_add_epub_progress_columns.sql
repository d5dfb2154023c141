ALTER TABLE user_book_progress ADD COLUMN epub_progress TEXT;
ALTER TABLE user_book_progress ADD COLUMN epub_progress_href TEXT;
ALTER TABLE user_book_progress ADD COLUMN epub_progress_percent REAL;
