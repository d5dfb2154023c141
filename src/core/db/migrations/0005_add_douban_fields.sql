ALTER TABLE book_metadata ADD COLUMN douban_id TEXT;
ALTER TABLE book_metadata ADD COLUMN douban_rating REAL;
ALTER TABLE book_metadata ADD COLUMN douban_review_count INTEGER;
ALTER TABLE book_metadata ADD COLUMN douban_id_locked INTEGER NOT NULL DEFAULT 0;
ALTER TABLE book_metadata ADD COLUMN douban_rating_locked INTEGER NOT NULL DEFAULT 0;
ALTER TABLE book_metadata ADD COLUMN douban_review_count_locked INTEGER NOT NULL DEFAULT 0;
