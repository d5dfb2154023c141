-- A small catalogue for the statistics: 30 books in two libraries, the reading state of one
-- reader ({R}), a narrow user of library 1 with content restrictions ({N}), an administrator
-- ({A}) and a user without libraries ({Z}). Each row is there for an edge case of a figure:
-- sessions across midnight and ISO-week boundaries, ratings on every scale, series with gaps
-- and unnumbered books, dates that do and do not parse, names that differ by case or spaces.
INSERT INTO library (id, name, icon) VALUES (1, 'Novels', 'book'), (2, 'Comics', 'star');
INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/novels'), (2, 2, '/comics');
INSERT INTO user_library_mapping (user_id, library_id) VALUES ({R}, 1), ({R}, 2), ({N}, 1);
INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES
  ({N}, 'TAG', 'EXCLUDE', 'Spoiler'), ({N}, 'CONTENT_RATING', 'EXCLUDE', 'Adult');

INSERT INTO book (id, library_id, library_path_id, added_on, deleted, metadata_match_score) VALUES
  (1, 1, 1, '2024-01-15 10:00:00', 0, 95.0),
  (2, 1, 1, '2024-02-20 09:00:00', 0, 89.0),
  (3, 1, 1, '2024-03-31 23:59:59', 0, 89.5),
  (4, 1, 1, '2024-04-01 00:00:00', 0, 70.0),
  (5, 1, 1, '2024-05-05 12:00:00', 0, 71.0),
  (6, 1, 1, '2024-06-10', 0, 0.0),
  (7, 1, 1, '2024-07-14 08:00:00', 0, NULL),
  (8, 1, 1, '2024-08-01 00:00:00', 0, -1.0),
  (9, 1, 1, '2024-09-09 09:09:09', 0, 50.0),
  (10, 1, 1, '2024-10-10 10:10:10', 0, 49.0),
  (11, 1, 1, '2024-11-30 00:00:00', 0, 25.0),
  (12, 1, 1, 'not a date', 0, 24.0),
  (13, 1, 1, NULL, 0, 100.0),
  (14, 1, 1, '2025-01-02 03:04:05', 0, 90.0),
  (15, 1, 1, datetime('now', '-2 months'), 0, 60.0),
  (16, 1, 1, datetime('now', '-1 month'), 0, 61.0),
  (17, 1, 1, '2023-12-31 23:30:00', 0, 10.0),
  (18, 1, 1, '2024', 0, 30.0),
  (19, 2, 2, '2024-01-20 10:00:00', 0, 80.0),
  (20, 2, 2, '2024-01-21 10:00:00', 0, 80.0),
  (21, 2, 2, '2024-02-01 10:00:00', 0, 75.0),
  (22, 2, 2, '2024-02-02 10:00:00', 0, 75.0),
  (23, 2, 2, '2024-02-03 10:00:00', 0, 75.0),
  (24, 2, 2, '2024-02-04 10:00:00', 0, 75.0),
  (25, 2, 2, '2024-07-01 10:00:00', 0, 20.0),
  (26, 2, 2, '2024-07-02 10:00:00', 0, 20.0),
  (27, 2, 2, '2024-07-03 10:00:00', 0, 20.0),
  (28, 2, 2, '2024-07-04 10:00:00', 0, 20.0),
  (29, 1, 1, '2024-01-01 00:00:00', 1, 99.0),
  (30, 2, 2, '2024-12-24 18:00:00', 0, 88.0);

INSERT INTO book_metadata (book_id, title, publisher, published_date, page_count, language, rating, series_name,
  series_number, series_total, goodreads_rating, amazon_rating, hardcover_rating, lubimyczytac_rating,
  goodreads_review_count, amazon_review_count, content_rating) VALUES
  (1, 'Dune', 'Ace', '1965-08-01', 412, 'en', 4.2, 'Dune', 1, 6, 4.0, NULL, 3.0, NULL, 20000, 500, NULL),
  (2, 'Dune Messiah', 'Ace ', '1969', 256, 'en', NULL, 'Dune', 2, 6, 3.8, 4.1, NULL, NULL, 100, 2500, NULL),
  (3, 'Children of Dune', 'Putnam', 'May 1976', 444, 'EN', NULL, 'Dune', 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (4, 'Emma', 'Penguin', '1815-12-23', 1036, 'en', 3.9, NULL, NULL, NULL, 0, 0, NULL, 4.5, 50000, NULL, NULL),
  (5, 'Persuasion', ' Penguin', '1817', 1000, 'en', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (6, 'Ulysses', 'Vintage', '1922-02-02', 1001, 'en', NULL, '  ', 4, NULL, 3.7, NULL, NULL, NULL, NULL, NULL, NULL),
  (7, 'Foundation', 'Gnome', '1951', 255, 'en', NULL, 'Foundation', 1, 7, 4.2, 4.4, 4.0, NULL, NULL, NULL, NULL),
  (8, 'Foundation and Empire', 'Gnome', '1952', 247, 'en', NULL, 'Foundation', 2, 7, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (9, 'Second Foundation', 'Gnome', '1953', 210, 'en', NULL, 'Foundation', 2.5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (10, 'Prelude|Foundation', NULL, '1988', 403, 'en', NULL, 'Foundation', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (11, 'Poems', '  ', '0999-01-01', 0, 'fr', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (12, 'Mystery Box', 'Orbit', 'c. 1850', NULL, 'de', NULL, 'Boxes', 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'adult'),
  (13, 'Gothic Tales', 'Orbit', '12/05/1999', 99, '', NULL, 'Boxes', 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (14, 'History of Rome', 'Orbit', '2031-01-01', 501, 'it', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (15, 'Recent One', 'Tor', strftime('%Y', 'now', '+1 year') || '-03-01', 600, 'en', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (16, 'Newest', 'Tor', '2001-05-01', 601, 'en', NULL, 'Solo', 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (17, 'Old Year', 'tor', '2001', 100, 'en', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (18, 'Undated', NULL, NULL, 101, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (19, 'Dragon Saga 1', 'Dark Horse', '1999-12-31', 200, 'ja', NULL, 'Dragon Saga', 1, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (20, 'Dragon Saga 2', 'Dark Horse', '2000-06-01', 201, 'ja', NULL, 'Dragon Saga', 2, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (21, 'Dragon Saga 3', 'Dark Horse', '2000-07-01', 300, 'ja', NULL, 'Dragon Saga', 3, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (22, 'Space Kids', 'Image', '2010-01-01', 301, 'en', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (23, 'Space Kids Again', 'Image', '2010-02-01', 750, 'en', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (24, 'Night Shift', 'Image', '2012-01-01', 751, 'en', NULL, 'Shift', 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (25, 'Day Shift', 'Image', '2013-01-01', 1, 'en', NULL, 'Shift', 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (26, 'Abandoned One', 'Marvel', '2014-01-01', 100, 'en', NULL, 'Lost', 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (27, 'Abandoned Two', 'Marvel', '2015-01-01', 101, 'en', NULL, 'Lost', 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (28, 'Paused Tale', 'Marvel', '1899-12-31', 102, 'en', NULL, 'Pauses', 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (29, 'Deleted Book', 'Ace', '1990', 300, 'en', NULL, 'Dune', 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (30, 'Hidden Treasure', 'Secret', '1990-01-01', 333, 'es', NULL, 'Pauses', 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'Adult');

INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, file_size_kb) VALUES
  (1, 1, 'dune.epub', '', 1, 'EPUB', 1000), (2, 1, 'dune.pdf', '', 1, 'PDF', 5000),
  (3, 2, 'messiah.epub', '', 1, 'EPUB', 800), (4, 3, 'cover.jpg', '', 0, 'EPUB', 70),
  (5, 19, 'dragon1.cbz', '', 1, 'CBX', 20000), (6, 21, 'dragon3.pdf', '', 1, 'PDF', 3000),
  (7, 6, 'ulysses.epub', '', 1, 'EPUB', 1500), (8, 29, 'deleted.epub', '', 1, 'EPUB', 999),
  (9, 30, 'hidden.cbz', '', 1, 'CBX', 4000), (10, 12, 'box.fb2', '', 1, 'FB2', NULL);

INSERT INTO author (id, name, sort_name) VALUES
  (1, 'Frank Herbert', 'Herbert, Frank'), (2, 'Frank Herbert ', 'Herbert, Frank'), (3, 'frank herbert', 'herbert, frank'),
  (4, 'Jane Austen', 'Austen, Jane'), (5, 'James Joyce', 'Joyce, James'), (6, 'Isaac Asimov', 'Asimov, Isaac'),
  (7, '  ', ''), (8, 'Solo Writer', 'Writer, Solo'), (9, 'Comic Crew', 'Crew, Comic'), (10, 'Hidden Hand', 'Hand, Hidden');
INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES
  (1, 1), (2, 1), (3, 1), (16, 2), (17, 3), (4, 4), (5, 4), (6, 5), (7, 6), (8, 6), (9, 6), (10, 6), (11, 7),
  (12, 8), (19, 9), (20, 9), (21, 9), (22, 9), (23, 9), (24, 9), (25, 9), (29, 1), (30, 10), (30, 9), (13, 8);

INSERT INTO category (id, name) VALUES
  (1, 'Science Fiction'), (2, 'Classics'), (3, 'Romance'), (4, 'Poetry'), (5, 'Mystery'), (6, 'Gothic'),
  (7, 'History'), (8, 'Art History'), (9, 'Historical Fiction'), (10, 'Fantasy'), (11, 'fantasy'), (12, 'Manga'),
  (13, 'Comic'), (14, 'Drama'), (15, 'Biography'), (16, 'Art'), (17, 'Essays'), (18, 'Philosophy');
INSERT INTO book_metadata_category_mapping (book_id, category_id) VALUES
  (1, 1), (2, 1), (3, 1), (7, 1), (8, 1), (9, 1), (10, 1), (4, 2), (5, 2), (6, 2), (4, 3), (5, 3), (11, 4), (12, 5),
  (13, 6), (14, 7), (14, 8), (15, 9), (19, 10), (20, 11), (21, 12), (22, 12), (23, 12), (24, 12), (25, 13), (26, 13),
  (7, 14), (8, 15), (9, 16), (10, 17), (7, 18), (8, 2), (30, 12), (29, 1);

INSERT INTO tag (id, name) VALUES (1, 'Favorite'), (2, ' Favorite '), (3, ' '), (4, 'Spoiler'), (5, 'Reread');
INSERT INTO book_metadata_tag_mapping (book_id, tag_id) VALUES
  (1, 1), (4, 1), (7, 1), (2, 2), (3, 3), (30, 4), (13, 4), (1, 5), (19, 5);
INSERT INTO mood (id, name) VALUES (1, 'Dark'), (2, 'Light');
INSERT INTO book_metadata_mood_mapping (book_id, mood_id) VALUES (13, 1), (6, 1), (5, 2);

-- The reader's progress: every status, ratings from 1 to 10, finish dates in and out of order.
INSERT INTO user_book_progress (user_id, book_id, read_status, personal_rating, date_finished, read_status_modified_time,
  koreader_progress_percent, kobo_progress_percent) VALUES
  ({R}, 1, 'READ', 9, '2024-02-01 10:00:00', '2024-02-01 10:00:00', 100.0, NULL),
  ({R}, 2, 'READ', 8, '2024-03-15T08:00:00', NULL, NULL, NULL),
  ({R}, 3, 'READING', 0, NULL, '2024-04-02 10:00:00', NULL, 55.5),
  ({R}, 4, 'READ', 6, '2024-04-10 12:00:00', NULL, NULL, NULL),
  ({R}, 5, 'ABANDONED', 2, NULL, '2024-05-20 10:00:00', 25.9, NULL),
  ({R}, 6, 'PAUSED', NULL, NULL, '2024-06-20 10:00:00', 80.0, 95.0),
  ({R}, 7, 'READ', 7, '2024-09-01T00:00:00', NULL, NULL, NULL),
  ({R}, 8, 'READ', 7, '2024-08-15 00:00:00', NULL, 99.6, NULL),
  ({R}, 9, 'UNREAD', NULL, NULL, '2024-09-10 10:00:00', NULL, NULL),
  ({R}, 11, 'UNSET', 5, NULL, '2024-12-01 10:00:00', NULL, NULL),
  ({R}, 12, 'PARTIALLY_READ', NULL, NULL, '2024-12-02 10:00:00', 40.0, NULL),
  ({R}, 13, 'WONT_READ', 1, NULL, '2024-12-03 10:00:00', NULL, NULL),
  ({R}, 14, 'READ', 10, '2025-01-01 00:00:00', NULL, NULL, NULL),
  ({R}, 15, 'READ', 7, datetime('now', '-20 days'), NULL, NULL, NULL),
  ({R}, 16, 'READ', 4, '', NULL, NULL, NULL),
  ({R}, 17, 'READING', 3, NULL, '2024-01-05 10:00:00', NULL, NULL),
  ({R}, 19, 'RE_READING', 4, NULL, '2024-02-10 10:00:00', NULL, NULL),
  ({R}, 20, 'READ', 8, '2024-12-31T23:00:00', NULL, NULL, NULL),
  ({R}, 21, NULL, NULL, NULL, NULL, 40.0, NULL),
  ({R}, 24, 'READ', 6, '2024-05-01 00:00:00', NULL, NULL, NULL),
  ({R}, 25, 'READ', 6, '2024-05-02 00:00:00', NULL, NULL, NULL),
  ({R}, 26, 'ABANDONED', NULL, NULL, '2024-07-10 10:00:00', NULL, NULL),
  ({R}, 27, 'ABANDONED', NULL, NULL, '2024-07-11 10:00:00', NULL, NULL),
  ({R}, 28, 'PAUSED', NULL, NULL, '2024-07-12 10:00:00', 12.0, NULL),
  ({R}, 29, 'READ', 9, '2024-01-02 00:00:00', NULL, NULL, NULL),
  ({R}, 30, 'READ', 9, '2024-12-25 00:00:00', NULL, NULL, NULL),
  ({A}, 4, 'READ', 2, '2024-04-05 00:00:00', NULL, NULL, NULL),
  ({N}, 1, 'READING', 5, NULL, NULL, 33.0, NULL);

-- In-reader progress per file: EPUB, PDF and comic of one book; a zero PDF beside KOReader.
INSERT INTO user_book_file_progress (user_id, book_file_id, progress_percent) VALUES
  ({R}, 1, 60.0), ({R}, 2, 30.0), ({R}, 5, 30.0), ({R}, 6, 0.0), ({R}, 7, 85.0);

-- Sessions: one across midnight into a new year, three on an ISO-week boundary, one book in two
-- formats in one week, finished books with three and four sessions, zero and missing progress.
INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, duration_seconds, start_progress,
  end_progress, progress_delta) VALUES
  ({R}, 3, 'EPUB', '2023-12-31T23:30:00', '2024-01-01T00:30:00', 3600, 0.0, 0.1, 0.1),
  ({R}, 1, 'EPUB', '2024-01-20T21:30:00', '2024-01-20T21:40:00', 600, 0.0, 0.05, 0.05),
  ({R}, 1, 'EPUB', '2024-01-21T21:30:00', '2024-01-21T21:40:00', 600, 0.05, 0.5, 0.45),
  ({R}, 1, 'PDF', '2024-01-22T07:00:00', '2024-01-22T07:10:00', 600, 0.5, 1.0, 0.5),
  ({R}, 7, 'EPUB', '2024-08-20T10:00:00', '2024-08-20T10:16:40', 1000, 0.0, 0.2, 0.2),
  ({R}, 7, 'EPUB', '2024-08-20T10:10:00', '2024-08-20T10:23:20', 800, 0.2, 0.4, 0.2),
  ({R}, 7, 'EPUB', '2024-08-21T10:00:00', '2024-08-21T10:10:00', 600, 0.4, 0.7, 0.3),
  ({R}, 7, 'EPUB', '2024-08-22T23:45:00', '2024-08-22T23:51:40', 400, 0.7, 1.0, 0.3),
  ({R}, 8, 'EPUB', '2024-08-01T12:00:00', '2024-08-01T13:00:00', 3600, 0.0, 0.5, 0.5),
  ({R}, 8, 'EPUB', '2024-08-02T12:00:00', '2024-08-02T13:00:00', 3600, 0.5, 1.0, NULL),
  ({R}, 20, 'CBX', '2024-12-29T20:00:00', '2024-12-29T20:30:00', 1800, 0.0, 0.3, 0.3),
  ({R}, 20, 'CBX', '2024-12-30T00:00:00', '2024-12-30T00:20:00', 1200, 0.3, 0.6, 0.3),
  ({R}, 20, 'AUDIOBOOK', '2025-01-05T23:59:59', '2025-01-06T00:30:00', 1801, 0.6, 0.9, 0.3),
  ({R}, 20, 'CBX', '2025-01-06T00:00:00', '2025-01-06T00:10:00', 600, 0.9, 1.0, 0.1),
  ({R}, 4, 'EPUB', '2024-02-29T12:00:00', '2024-02-29T12:00:00', 0, 0.1, 0.1, 0.0),
  ({R}, 4, 'EPUB', '2024-02-29T13:30:00', '2024-02-29T13:31:30', 90, 0.1, 0.2, 0.1),
  ({R}, 30, 'CBX', '2024-12-24T20:00:00', '2024-12-24T20:30:00', 1800, 0.0, 1.0, 1.0),
  ({A}, 4, 'EPUB', '2024-02-29T09:00:00', '2024-02-29T10:00:00', 3600, 0.0, 1.0, 1.0);
