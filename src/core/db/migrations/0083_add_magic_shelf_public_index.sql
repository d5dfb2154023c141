-- Other users' public magic shelves are listed a page at a time, by name: the page's ids come
-- from this index alone, without reading the stored rules of every public shelf.
CREATE INDEX IF NOT EXISTS idx_magic_shelf_public_name ON magic_shelf (is_public, name, user_id);
