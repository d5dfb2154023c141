-- Filled for existing authors by the sort-name backfill that runs after the migrations.
ALTER TABLE author ADD COLUMN sort_name TEXT;
