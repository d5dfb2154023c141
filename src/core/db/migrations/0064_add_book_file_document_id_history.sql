-- Every KOReader document id a book file has had. A device keeps the copy it downloaded and
-- names it by the sampled MD5 of those bytes (kind 0) or the MD5 of its file name (kind 1);
-- a metadata write-back changes the bytes and a rename changes the name, so the ids of copies
-- already on devices are kept here beside the current ones in book_file. The triggers record
-- each id when book_file takes it, whichever statement writes it.
CREATE TABLE IF NOT EXISTS book_file_document_id (
    document_id TEXT NOT NULL,
    book_file_id INTEGER NOT NULL REFERENCES book_file(id) ON DELETE CASCADE,
    kind INTEGER NOT NULL CHECK (kind IN (0, 1)),
    PRIMARY KEY (document_id, book_file_id, kind)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_book_file_document_id_file ON book_file_document_id (book_file_id);

INSERT OR IGNORE INTO book_file_document_id (document_id, book_file_id, kind)
    SELECT partial_md5, id, 0 FROM book_file WHERE partial_md5 IS NOT NULL;
INSERT OR IGNORE INTO book_file_document_id (document_id, book_file_id, kind)
    SELECT file_name_md5, id, 1 FROM book_file WHERE file_name_md5 IS NOT NULL;

CREATE TRIGGER IF NOT EXISTS book_file_document_id_ai AFTER INSERT ON book_file BEGIN
    INSERT OR IGNORE INTO book_file_document_id (document_id, book_file_id, kind)
        SELECT new.partial_md5, new.id, 0 WHERE new.partial_md5 IS NOT NULL;
    INSERT OR IGNORE INTO book_file_document_id (document_id, book_file_id, kind)
        SELECT new.file_name_md5, new.id, 1 WHERE new.file_name_md5 IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS book_file_document_id_au AFTER UPDATE OF partial_md5, file_name_md5 ON book_file BEGIN
    INSERT OR IGNORE INTO book_file_document_id (document_id, book_file_id, kind)
        SELECT new.partial_md5, new.id, 0 WHERE new.partial_md5 IS NOT NULL;
    INSERT OR IGNORE INTO book_file_document_id (document_id, book_file_id, kind)
        SELECT new.file_name_md5, new.id, 1 WHERE new.file_name_md5 IS NOT NULL;
END;
