-- A snapshot offers only the books on its owner's Kobo shelf.
DELETE FROM kobo_snapshot_book
WHERE snapshot_id IN (SELECT id FROM kobo_library_snapshot)
  AND NOT EXISTS (
    SELECT 1
    FROM kobo_library_snapshot s
    JOIN shelf sh ON sh.user_id = s.user_id AND sh.name = 'Kobo'
    JOIN book_shelf_mapping m ON m.shelf_id = sh.id
    WHERE s.id = kobo_snapshot_book.snapshot_id AND m.book_id = kobo_snapshot_book.book_id
  );
-- Removals were announced against the old, wider snapshots.
DELETE FROM kobo_removed_books_tracking;
