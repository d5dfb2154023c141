-- The facet counts read these metadata columns of every visible book in one pass. Keyed by
-- book_id, the index answers that pass's lookups on its own: the metadata rows themselves
-- (titles, descriptions, search text) are far wider, and reading their pages after each commit
-- was most of the time a cold facet answer took.
CREATE INDEX IF NOT EXISTS idx_bm_facet_columns ON book_metadata (
    book_id, series_name, language, narrator, publisher, content_rating, published_date, age_rating, page_count,
    amazon_rating, goodreads_rating, hardcover_rating
);
