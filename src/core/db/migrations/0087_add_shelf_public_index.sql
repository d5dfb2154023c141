-- Other users' public shelves are listed a page at a time, by name: the page's ids come from
-- this index alone, without reading every public shelf of every user.
CREATE INDEX IF NOT EXISTS idx_shelf_public_name ON shelf (is_public, name, user_id);
-- A shelf's books are read by the shelf: its counts, its page and the page of visible shelves'
-- books, none of which may scan every placement of every shelf.
CREATE INDEX IF NOT EXISTS idx_book_shelf_mapping_shelf ON book_shelf_mapping (shelf_id, book_id);
