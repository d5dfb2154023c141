-- Highlights get a CFI, text, colour, style and note of their own; notes are anchored at a
-- CFI; bookmarks may point into audiobooks and no longer need a unique CFI.

CREATE TABLE annotation_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    cfi TEXT NOT NULL DEFAULT '',
    text TEXT NOT NULL DEFAULT '',
    color TEXT,
    style TEXT,
    note TEXT,
    chapter_title TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO annotation_new (id, user_id, book_id, cfi, text, color, style, note, chapter_title, created_at, updated_at)
SELECT id, COALESCE(user_id, 0), COALESCE(book_id, 0), COALESCE(CAST(page_number AS TEXT), ''), COALESCE(content, ''),
       highlight_color, NULL, content, NULL, datetime('now'), datetime('now')
FROM annotation;
DROP TABLE annotation;
ALTER TABLE annotation_new RENAME TO annotation;
CREATE INDEX IF NOT EXISTS idx_ann_user_book ON annotation (user_id, book_id);

CREATE TABLE book_notes_v2_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    cfi TEXT NOT NULL DEFAULT '',
    selected_text TEXT,
    note_content TEXT NOT NULL DEFAULT '',
    color TEXT,
    chapter_title TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO book_notes_v2_new (id, user_id, book_id, cfi, selected_text, note_content, color, chapter_title, created_at, updated_at)
SELECT id, user_id, book_id, '', NULL, COALESCE(content, ''), NULL, NULL, created_at, updated_at
FROM book_notes_v2;
DROP TABLE book_notes_v2;
ALTER TABLE book_notes_v2_new RENAME TO book_notes_v2;
CREATE INDEX IF NOT EXISTS idx_bnv2_user_book ON book_notes_v2 (user_id, book_id);

CREATE TABLE book_marks_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    cfi TEXT,
    position_ms INTEGER,
    track_index INTEGER,
    title TEXT,
    color TEXT,
    notes TEXT,
    priority INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO book_marks_new (id, user_id, book_id, cfi, position_ms, track_index, title, color, notes, priority, created_at, updated_at)
SELECT id, user_id, book_id, cfi, NULL, NULL, title, NULL, color_notes, priority, created_at, datetime('now')
FROM book_marks;
DROP TABLE book_marks;
ALTER TABLE book_marks_new RENAME TO book_marks;
CREATE INDEX IF NOT EXISTS idx_bm_user ON book_marks (user_id);
CREATE INDEX IF NOT EXISTS idx_bm_book ON book_marks (book_id);
CREATE INDEX IF NOT EXISTS idx_bm_user_book ON book_marks (user_id, book_id);
