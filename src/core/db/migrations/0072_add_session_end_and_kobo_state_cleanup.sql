-- When a user's credentials last ended (signed out, password changed or reset, the provider's
-- logout): an access token issued before that second no longer opens a live event session,
-- though it still serves HTTP calls until it expires. Whole seconds since the epoch, UTC.
CREATE TABLE user_session_end (
    user_id INTEGER PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    ended_at INTEGER NOT NULL
);

-- A Kobo reading state names its book only by the entitlement text (the book id in decimal,
-- perhaps with a '+' or leading zeros as the device sent it), so no foreign key can take it
-- away with the book: the trigger does, on every road a book row is deleted by. The state
-- write re-reads the book on the writer before it writes, so no state outlives its book.
CREATE INDEX idx_kobo_reading_state_entitlement ON kobo_reading_state (entitlement_id);

CREATE TRIGGER kobo_reading_state_leaves_with_book AFTER DELETE ON book
BEGIN
    DELETE FROM kobo_reading_state WHERE entitlement_id = CAST(OLD.id AS TEXT);
    DELETE FROM kobo_reading_state
    WHERE ((entitlement_id >= '+' AND entitlement_id < ',') OR (entitlement_id >= '0' AND entitlement_id < '1'))
      AND CASE WHEN substr(entitlement_id, 1, 1) = '+' THEN substr(entitlement_id, 2) ELSE entitlement_id END <> ''
      AND CASE WHEN substr(entitlement_id, 1, 1) = '+' THEN substr(entitlement_id, 2) ELSE entitlement_id END
          NOT GLOB '*[^0-9]*'
      AND CAST(CASE WHEN substr(entitlement_id, 1, 1) = '+' THEN substr(entitlement_id, 2) ELSE entitlement_id END
               AS INTEGER) = OLD.id;
END;

-- The states already left behind by deleted books. A decimal entitlement is only ever kept for
-- one of our books, so one without its book is such a leftover; the store's own entitlements
-- (not decimal) stay.
DELETE FROM kobo_reading_state
WHERE CASE WHEN substr(entitlement_id, 1, 1) = '+' THEN substr(entitlement_id, 2) ELSE entitlement_id END <> ''
  AND CASE WHEN substr(entitlement_id, 1, 1) = '+' THEN substr(entitlement_id, 2) ELSE entitlement_id END
      NOT GLOB '*[^0-9]*'
  AND NOT EXISTS (
      SELECT 1 FROM book
      WHERE book.id = CAST(CASE WHEN substr(entitlement_id, 1, 1) = '+' THEN substr(entitlement_id, 2)
                                ELSE entitlement_id END AS INTEGER));
