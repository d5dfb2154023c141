-- Other users' public shelves and magic shelves are shown a page at a time, the owners taking
-- turns: the next owner is one seek in these indexes, and each owner's shelves by name are read
-- no further than the page. (The name indexes stay for an older program rolled back to.)
CREATE INDEX IF NOT EXISTS idx_magic_shelf_public_owner ON magic_shelf (is_public, user_id, name);
CREATE INDEX IF NOT EXISTS idx_shelf_public_owner ON shelf (is_public, user_id, name);
