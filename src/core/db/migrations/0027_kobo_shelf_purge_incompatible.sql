-- Kobo devices read only EPUB and CBX: other books leave every Kobo shelf. A book's primary
-- file is its readable file with the lowest id.
DELETE FROM book_shelf_mapping
WHERE shelf_id IN (SELECT id FROM shelf WHERE name = 'Kobo')
  AND book_id NOT IN (
    SELECT f.book_id
    FROM book_file f
    WHERE f.is_book = 1
      AND f.id = (SELECT MIN(p.id) FROM book_file p WHERE p.book_id = f.book_id AND p.is_book = 1)
      AND f.book_type IN ('EPUB', 'CBX')
  );
