-- Every table, index and trigger in its first form, and the full-text index of book metadata.
-- Later migrations add columns at the end of tables and rebuild a few tables.

-- Users, authentication and device accounts

CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    is_default_password INTEGER NOT NULL DEFAULT 1,
    name TEXT NOT NULL,
    email TEXT UNIQUE,
    provisioning_method TEXT NOT NULL DEFAULT 'LOCAL',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS user_permissions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL UNIQUE REFERENCES users(id) ON DELETE CASCADE,
    permission_admin INTEGER NOT NULL DEFAULT 0,
    permission_upload INTEGER NOT NULL DEFAULT 0,
    permission_download INTEGER NOT NULL DEFAULT 0,
    permission_edit_metadata INTEGER NOT NULL DEFAULT 0,
    permission_manipulate_library INTEGER NOT NULL DEFAULT 0,
    permission_email_book INTEGER NOT NULL DEFAULT 0,
    permission_delete_book INTEGER NOT NULL DEFAULT 0,
    permission_sync_koreader INTEGER NOT NULL DEFAULT 0,
    permission_sync_kobo INTEGER NOT NULL DEFAULT 0,
    permission_access_opds INTEGER NOT NULL DEFAULT 0,
    permission_manage_metadata_config INTEGER NOT NULL DEFAULT 0,
    permission_access_bookdrop INTEGER NOT NULL DEFAULT 0,
    permission_access_library_stats INTEGER NOT NULL DEFAULT 0,
    permission_access_user_stats INTEGER NOT NULL DEFAULT 0,
    permission_access_task_manager INTEGER NOT NULL DEFAULT 0,
    permission_manage_global_preferences INTEGER NOT NULL DEFAULT 0,
    permission_manage_icons INTEGER NOT NULL DEFAULT 0,
    permission_manage_fonts INTEGER NOT NULL DEFAULT 0,
    permission_demo_user INTEGER NOT NULL DEFAULT 0,
    permission_bulk_auto_fetch_metadata INTEGER NOT NULL DEFAULT 0,
    permission_bulk_custom_fetch_metadata INTEGER NOT NULL DEFAULT 0,
    permission_bulk_edit_metadata INTEGER NOT NULL DEFAULT 0,
    permission_bulk_regenerate_cover INTEGER NOT NULL DEFAULT 0,
    permission_move_organize_files INTEGER NOT NULL DEFAULT 0,
    permission_bulk_lock_unlock_metadata INTEGER NOT NULL DEFAULT 0,
    permission_bulk_reset_folioark_read_progress INTEGER NOT NULL DEFAULT 0,
    permission_bulk_reset_koreader_read_progress INTEGER NOT NULL DEFAULT 0,
    permission_bulk_reset_book_read_status INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS refresh_token (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token TEXT NOT NULL UNIQUE,
    user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
    expiry_date TEXT NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0,
    revocation_date TEXT
);

CREATE TABLE IF NOT EXISTS jwt_secret (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    secret TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS user_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    setting_key TEXT NOT NULL,
    setting_value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (user_id, setting_key)
);

CREATE TABLE IF NOT EXISTS user_content_restriction (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    restriction_type TEXT NOT NULL,
    mode TEXT NOT NULL,
    value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (user_id, restriction_type, value)
);

CREATE TABLE IF NOT EXISTS koreader_user (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL,
    password_md5 TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    sync_enabled INTEGER NOT NULL DEFAULT 0,
    sync_with_folioark_reader INTEGER NOT NULL DEFAULT 0,
    folioark_user_id INTEGER UNIQUE REFERENCES users(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS opds_user (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS opds_user_v2 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    sort_order TEXT DEFAULT 'RECENT',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS kobo_user_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL UNIQUE REFERENCES users(id) ON DELETE CASCADE,
    token TEXT NOT NULL,
    sync_enabled INTEGER NOT NULL DEFAULT 1,
    two_way_progress_sync INTEGER,
    hardcover_api_key TEXT,
    hardcover_sync_enabled INTEGER NOT NULL DEFAULT 0
);

-- Libraries, books, files and shelves

CREATE TABLE IF NOT EXISTS library (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL,
    sort TEXT,
    icon TEXT NOT NULL,
    watch INTEGER NOT NULL DEFAULT 0,
    file_naming_pattern TEXT,
    format_priority TEXT,
    allowed_formats TEXT,
    organization_mode TEXT NOT NULL DEFAULT 'AUTO_DETECT',
    metadata_source TEXT NOT NULL DEFAULT 'EMBEDDED',
    icon_type TEXT
);

CREATE TABLE IF NOT EXISTS library_path (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES library(id) ON DELETE CASCADE,
    path TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS user_library_mapping (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    library_id INTEGER NOT NULL REFERENCES library(id) ON DELETE CASCADE,
    PRIMARY KEY (user_id, library_id)
);

CREATE TABLE IF NOT EXISTS book (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES library(id) ON DELETE CASCADE,
    library_path_id INTEGER NOT NULL REFERENCES library_path(id) ON DELETE CASCADE,
    is_physical INTEGER DEFAULT 0,
    added_on TEXT DEFAULT (datetime('now')),
    book_cover_hash TEXT,
    audiobook_cover_hash TEXT,
    deleted INTEGER DEFAULT 0,
    deleted_at TEXT,
    metadata_match_score REAL,
    metadata_updated_at TEXT,
    metadata_for_write_updated_at TEXT,
    similar_books_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_book_library_id ON book (library_id);
CREATE INDEX IF NOT EXISTS idx_book_deleted ON book (deleted);

CREATE TABLE IF NOT EXISTS book_file (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    file_name TEXT NOT NULL,
    file_sub_path TEXT NOT NULL,
    is_book INTEGER NOT NULL DEFAULT 1,
    is_folder_based INTEGER NOT NULL DEFAULT 0,
    book_type TEXT NOT NULL,
    archive_type TEXT,
    file_size_kb INTEGER,
    initial_hash TEXT,
    current_hash TEXT,
    alt_format_current_hash TEXT,
    description TEXT,
    added_on TEXT,
    duration_seconds INTEGER,
    bitrate INTEGER,
    sample_rate INTEGER,
    channels INTEGER,
    codec TEXT,
    chapter_count INTEGER,
    chapters_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_book_file_book_id ON book_file (book_id);

CREATE TABLE IF NOT EXISTS shelf (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    sort TEXT,
    icon TEXT NOT NULL,
    icon_type TEXT,
    is_public INTEGER NOT NULL DEFAULT 0,
    UNIQUE (user_id, name)
);

CREATE TABLE IF NOT EXISTS book_shelf_mapping (
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    shelf_id INTEGER NOT NULL REFERENCES shelf(id) ON DELETE CASCADE,
    PRIMARY KEY (book_id, shelf_id)
);

CREATE TABLE IF NOT EXISTS magic_shelf (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    icon TEXT,
    icon_type TEXT,
    filter_json TEXT NOT NULL,
    is_public INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (user_id, name)
);

-- Book metadata, authors and classifications

CREATE TABLE IF NOT EXISTS book_metadata (
    book_id INTEGER PRIMARY KEY REFERENCES book(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    subtitle TEXT,
    publisher TEXT,
    published_date TEXT,
    description TEXT,
    isbn_13 TEXT,
    isbn_10 TEXT,
    page_count INTEGER,
    language TEXT,
    rating REAL,
    review_count INTEGER,
    cover_updated_on TEXT,
    audiobook_cover_updated_on TEXT,
    series_name TEXT,
    series_number REAL,
    series_total INTEGER,
    asin TEXT,
    goodreads_id TEXT,
    hardcover_id TEXT,
    hardcover_book_id TEXT,
    google_id TEXT,
    comicvine_id TEXT,
    lubimyczytac_id TEXT,
    ranobedb_id TEXT,
    audible_id TEXT,
    amazon_rating REAL,
    amazon_review_count INTEGER,
    goodreads_rating REAL,
    goodreads_review_count INTEGER,
    hardcover_rating REAL,
    hardcover_review_count INTEGER,
    lubimyczytac_rating REAL,
    ranobedb_rating REAL,
    audible_rating REAL,
    audible_review_count INTEGER,
    narrator TEXT,
    abridged INTEGER,
    age_rating INTEGER,
    content_rating TEXT,
    embedding_vector TEXT,
    embedding_updated_at TEXT,
    search_text TEXT,
    title_locked INTEGER NOT NULL DEFAULT 0,
    subtitle_locked INTEGER NOT NULL DEFAULT 0,
    publisher_locked INTEGER NOT NULL DEFAULT 0,
    published_date_locked INTEGER NOT NULL DEFAULT 0,
    description_locked INTEGER NOT NULL DEFAULT 0,
    isbn_13_locked INTEGER NOT NULL DEFAULT 0,
    isbn_10_locked INTEGER NOT NULL DEFAULT 0,
    page_count_locked INTEGER NOT NULL DEFAULT 0,
    language_locked INTEGER NOT NULL DEFAULT 0,
    rating_locked INTEGER NOT NULL DEFAULT 0,
    cover_locked INTEGER NOT NULL DEFAULT 0,
    series_name_locked INTEGER NOT NULL DEFAULT 0,
    series_number_locked INTEGER NOT NULL DEFAULT 0,
    series_total_locked INTEGER NOT NULL DEFAULT 0,
    authors_locked INTEGER NOT NULL DEFAULT 0,
    categories_locked INTEGER NOT NULL DEFAULT 0,
    tags_locked INTEGER NOT NULL DEFAULT 0,
    moods_locked INTEGER NOT NULL DEFAULT 0,
    asin_locked INTEGER NOT NULL DEFAULT 0,
    narrator_locked INTEGER NOT NULL DEFAULT 0,
    abridged_locked INTEGER NOT NULL DEFAULT 0,
    age_rating_locked INTEGER NOT NULL DEFAULT 0,
    content_rating_locked INTEGER NOT NULL DEFAULT 0,
    audiobook_cover_locked INTEGER NOT NULL DEFAULT 0,
    auto_book_search INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS author (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE,
    description TEXT,
    asin TEXT,
    name_locked INTEGER NOT NULL DEFAULT 0,
    description_locked INTEGER NOT NULL DEFAULT 0,
    asin_locked INTEGER NOT NULL DEFAULT 0,
    photo_locked INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS category (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS mood (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS tag (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS book_metadata_author_mapping (
    book_id INTEGER NOT NULL REFERENCES book_metadata(book_id) ON DELETE CASCADE,
    author_id INTEGER NOT NULL REFERENCES author(id) ON DELETE CASCADE,
    PRIMARY KEY (book_id, author_id)
);
CREATE INDEX IF NOT EXISTS idx_bma_book_id ON book_metadata_author_mapping (book_id);
CREATE INDEX IF NOT EXISTS idx_bma_author_id ON book_metadata_author_mapping (author_id);

CREATE TABLE IF NOT EXISTS book_metadata_category_mapping (
    book_id INTEGER NOT NULL REFERENCES book_metadata(book_id) ON DELETE CASCADE,
    category_id INTEGER NOT NULL REFERENCES category(id) ON DELETE CASCADE,
    PRIMARY KEY (book_id, category_id)
);

CREATE TABLE IF NOT EXISTS book_metadata_mood_mapping (
    book_id INTEGER NOT NULL REFERENCES book_metadata(book_id) ON DELETE CASCADE,
    mood_id INTEGER NOT NULL REFERENCES mood(id) ON DELETE CASCADE,
    PRIMARY KEY (book_id, mood_id)
);

CREATE TABLE IF NOT EXISTS book_metadata_tag_mapping (
    book_id INTEGER NOT NULL REFERENCES book_metadata(book_id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tag(id) ON DELETE CASCADE,
    PRIMARY KEY (book_id, tag_id)
);

-- Full-text index over book metadata, kept in step by the triggers below

CREATE VIRTUAL TABLE IF NOT EXISTS book_metadata_fts USING fts5(
    title,
    subtitle,
    publisher,
    description,
    isbn_13,
    isbn_10,
    series_name,
    narrator,
    search_text,
    content='book_metadata',
    content_rowid='book_id'
);

CREATE TRIGGER IF NOT EXISTS book_metadata_ai AFTER INSERT ON book_metadata BEGIN
    INSERT INTO book_metadata_fts(rowid, title, subtitle, publisher, description, isbn_13, isbn_10, series_name, narrator, search_text)
    VALUES (new.book_id, new.title, new.subtitle, new.publisher, new.description, new.isbn_13, new.isbn_10, new.series_name, new.narrator, new.search_text);
END;

CREATE TRIGGER IF NOT EXISTS book_metadata_ad AFTER DELETE ON book_metadata BEGIN
    INSERT INTO book_metadata_fts(book_metadata_fts, rowid, title, subtitle, publisher, description, isbn_13, isbn_10, series_name, narrator, search_text)
    VALUES ('delete', old.book_id, old.title, old.subtitle, old.publisher, old.description, old.isbn_13, old.isbn_10, old.series_name, old.narrator, old.search_text);
END;

CREATE TRIGGER IF NOT EXISTS book_metadata_au AFTER UPDATE ON book_metadata BEGIN
    INSERT INTO book_metadata_fts(book_metadata_fts, rowid, title, subtitle, publisher, description, isbn_13, isbn_10, series_name, narrator, search_text)
    VALUES ('delete', old.book_id, old.title, old.subtitle, old.publisher, old.description, old.isbn_13, old.isbn_10, old.series_name, old.narrator, old.search_text);
    INSERT INTO book_metadata_fts(rowid, title, subtitle, publisher, description, isbn_13, isbn_10, series_name, narrator, search_text)
    VALUES (new.book_id, new.title, new.subtitle, new.publisher, new.description, new.isbn_13, new.isbn_10, new.series_name, new.narrator, new.search_text);
END;

-- Comic metadata, reviews and awards

CREATE TABLE IF NOT EXISTS comic_metadata (
    book_id INTEGER PRIMARY KEY REFERENCES book_metadata(book_id) ON DELETE CASCADE,
    issue_number TEXT,
    volume_name TEXT,
    volume_number INTEGER,
    story_arc TEXT,
    story_arc_number INTEGER,
    alternate_series TEXT,
    alternate_issue TEXT,
    imprint TEXT,
    format TEXT,
    black_and_white INTEGER DEFAULT 0,
    manga INTEGER DEFAULT 0,
    reading_direction TEXT DEFAULT 'ltr',
    web_link TEXT,
    notes TEXT,
    issue_number_locked INTEGER NOT NULL DEFAULT 0,
    volume_name_locked INTEGER NOT NULL DEFAULT 0,
    volume_number_locked INTEGER NOT NULL DEFAULT 0,
    story_arc_locked INTEGER NOT NULL DEFAULT 0,
    story_arc_number_locked INTEGER NOT NULL DEFAULT 0,
    alternate_series_locked INTEGER NOT NULL DEFAULT 0,
    alternate_issue_locked INTEGER NOT NULL DEFAULT 0,
    imprint_locked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_cm_story_arc ON comic_metadata (story_arc);
CREATE INDEX IF NOT EXISTS idx_cm_volume_name ON comic_metadata (volume_name);

CREATE TABLE IF NOT EXISTS comic_character (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS comic_team (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS comic_location (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS comic_creator (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS comic_metadata_character_mapping (
    book_id INTEGER NOT NULL REFERENCES comic_metadata(book_id) ON DELETE CASCADE,
    character_id INTEGER NOT NULL REFERENCES comic_character(id) ON DELETE CASCADE,
    PRIMARY KEY (book_id, character_id)
);

CREATE TABLE IF NOT EXISTS comic_metadata_team_mapping (
    book_id INTEGER NOT NULL REFERENCES comic_metadata(book_id) ON DELETE CASCADE,
    team_id INTEGER NOT NULL REFERENCES comic_team(id) ON DELETE CASCADE,
    PRIMARY KEY (book_id, team_id)
);

CREATE TABLE IF NOT EXISTS comic_metadata_location_mapping (
    book_id INTEGER NOT NULL REFERENCES comic_metadata(book_id) ON DELETE CASCADE,
    location_id INTEGER NOT NULL REFERENCES comic_location(id) ON DELETE CASCADE,
    PRIMARY KEY (book_id, location_id)
);

CREATE TABLE IF NOT EXISTS comic_creator_mapping (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    book_id INTEGER NOT NULL REFERENCES comic_metadata(book_id) ON DELETE CASCADE,
    creator_id INTEGER NOT NULL REFERENCES comic_creator(id) ON DELETE CASCADE,
    role TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ccm_role ON comic_creator_mapping (role);
CREATE INDEX IF NOT EXISTS idx_ccm_book ON comic_creator_mapping (book_id);

CREATE TABLE IF NOT EXISTS public_book_review (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    metadata_provider TEXT NOT NULL,
    book_id INTEGER NOT NULL REFERENCES book_metadata(book_id) ON DELETE CASCADE,
    reviewer_name TEXT,
    title TEXT,
    rating REAL,
    date TEXT,
    body TEXT,
    country TEXT,
    spoiler INTEGER,
    followers_count INTEGER,
    text_reviews_count INTEGER
);

CREATE TABLE IF NOT EXISTS book_award (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    awarded_at TEXT NOT NULL,
    category TEXT NOT NULL,
    designation TEXT NOT NULL,
    UNIQUE (book_id, name, category, awarded_at)
);

-- Reading progress, reader data and viewer preferences

CREATE TABLE IF NOT EXISTS user_book_progress (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    last_read_time TEXT,
    koreader_progress TEXT,
    koreader_progress_percent REAL,
    koreader_device TEXT,
    koreader_device_id TEXT,
    kobo_progress_percent REAL,
    kobo_location TEXT,
    kobo_location_type TEXT,
    kobo_location_source TEXT,
    read_status TEXT,
    date_finished TEXT,
    koreader_last_sync_time TEXT,
    kobo_progress_received_time TEXT,
    kobo_status_sent_time TEXT,
    kobo_progress_sent_time TEXT,
    read_status_modified_time TEXT,
    personal_rating INTEGER,
    UNIQUE (user_id, book_id)
);
CREATE INDEX IF NOT EXISTS idx_ubp_user ON user_book_progress (user_id);
CREATE INDEX IF NOT EXISTS idx_ubp_book ON user_book_progress (book_id);

CREATE TABLE IF NOT EXISTS user_book_file_progress (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_file_id INTEGER NOT NULL REFERENCES book_file(id) ON DELETE CASCADE,
    progress TEXT,
    progress_percent REAL,
    last_read_time TEXT,
    UNIQUE (user_id, book_file_id)
);

CREATE TABLE IF NOT EXISTS reading_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    book_type TEXT NOT NULL,
    start_time TEXT NOT NULL,
    end_time TEXT NOT NULL,
    duration_seconds INTEGER NOT NULL,
    duration_formatted TEXT,
    start_progress REAL,
    end_progress REAL,
    progress_delta REAL,
    start_location TEXT,
    end_location TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_rs_user_time ON reading_sessions (user_id, start_time);
CREATE INDEX IF NOT EXISTS idx_rs_book ON reading_sessions (book_id);
CREATE INDEX IF NOT EXISTS idx_rs_user_book ON reading_sessions (user_id, book_id);

CREATE TABLE IF NOT EXISTS book_marks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    cfi TEXT NOT NULL,
    title TEXT,
    color_notes TEXT,
    priority INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (user_id, book_id, cfi)
);
CREATE INDEX IF NOT EXISTS idx_bm_user ON book_marks (user_id);
CREATE INDEX IF NOT EXISTS idx_bm_book ON book_marks (book_id);
CREATE INDEX IF NOT EXISTS idx_bm_user_book ON book_marks (user_id, book_id);

CREATE TABLE IF NOT EXISTS book_notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    title TEXT,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_bn_user ON book_notes (user_id);
CREATE INDEX IF NOT EXISTS idx_bn_book ON book_notes (book_id);

CREATE TABLE IF NOT EXISTS book_notes_v2 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    title TEXT,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_bnv2_user_book ON book_notes_v2 (user_id, book_id);

CREATE TABLE IF NOT EXISTS annotation (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER REFERENCES book(id) ON DELETE CASCADE,
    page_number INTEGER,
    highlight_color TEXT,
    content TEXT
);
CREATE INDEX IF NOT EXISTS idx_ann_user_book ON annotation (user_id, book_id);

CREATE TABLE IF NOT EXISTS pdf_annotations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    data TEXT NOT NULL,
    version INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS epub_viewer_preference (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    theme TEXT,
    font TEXT,
    font_size INTEGER,
    flow TEXT,
    line_height REAL,
    letter_spacing REAL,
    spread TEXT,
    UNIQUE (user_id, book_id)
);

CREATE TABLE IF NOT EXISTS pdf_viewer_preference (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    zoom TEXT,
    spread TEXT,
    UNIQUE (user_id, book_id)
);

CREATE TABLE IF NOT EXISTS new_pdf_viewer_preferences (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    zoom TEXT,
    spread TEXT,
    fit_mode TEXT,
    scroll_mode TEXT,
    background_color TEXT,
    view_mode TEXT,
    UNIQUE (user_id, book_id)
);

CREATE TABLE IF NOT EXISTS cbx_viewer_preference (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    fit_mode TEXT,
    page_spread TEXT,
    scroll_mode TEXT,
    background_color TEXT,
    view_mode TEXT,
    UNIQUE (user_id, book_id)
);

CREATE TABLE IF NOT EXISTS ebook_viewer_preference (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    font_family TEXT,
    font_size INTEGER,
    gap REAL,
    hyphenate INTEGER,
    is_dark INTEGER,
    justify INTEGER,
    line_height REAL,
    max_block_size INTEGER,
    max_column_count INTEGER,
    max_inline_size INTEGER,
    theme TEXT,
    flow TEXT,
    UNIQUE (user_id, book_id)
);

CREATE TABLE IF NOT EXISTS custom_font (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_name TEXT NOT NULL,
    format TEXT NOT NULL,
    uploaded_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Kobo sync state and e-mail

CREATE TABLE IF NOT EXISTS kobo_library_snapshot (
    id TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_date TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS kobo_snapshot_book (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_id TEXT NOT NULL REFERENCES kobo_library_snapshot(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE,
    synced INTEGER NOT NULL DEFAULT 0,
    UNIQUE (snapshot_id, book_id)
);

CREATE TABLE IF NOT EXISTS kobo_reading_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER,
    entitlement_id TEXT NOT NULL UNIQUE,
    created TEXT,
    last_modified TEXT,
    priority_timestamp TEXT,
    current_bookmark_json TEXT,
    statistics_json TEXT,
    status_info_json TEXT,
    last_modified_string TEXT
);

CREATE TABLE IF NOT EXISTS kobo_deleted_book_progress (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
    book_id INTEGER REFERENCES book(id) ON DELETE CASCADE,
    progress TEXT,
    progress_percent REAL,
    last_read_time TEXT
);

CREATE TABLE IF NOT EXISTS kobo_removed_books_tracking (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_id TEXT NOT NULL REFERENCES kobo_library_snapshot(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    book_id_synced INTEGER NOT NULL,
    UNIQUE (snapshot_id, user_id, book_id_synced)
);

CREATE TABLE IF NOT EXISTS email_provider (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    username TEXT NOT NULL,
    password TEXT NOT NULL,
    auth INTEGER NOT NULL,
    start_tls INTEGER NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    UNIQUE (name, host, username)
);

CREATE TABLE IF NOT EXISTS email_recipient (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS email_provider_v2 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    username TEXT NOT NULL,
    password TEXT NOT NULL,
    from_address TEXT,
    auth INTEGER NOT NULL,
    start_tls INTEGER NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    shared INTEGER NOT NULL DEFAULT 0,
    UNIQUE (user_id, name)
);
CREATE INDEX IF NOT EXISTS idx_epv2_user ON email_provider_v2 (user_id);

CREATE TABLE IF NOT EXISTS email_recipient_v2 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    UNIQUE (user_id, email)
);
CREATE INDEX IF NOT EXISTS idx_erv2_user ON email_recipient_v2 (user_id);

CREATE TABLE IF NOT EXISTS user_email_provider_preference (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    email_provider_id INTEGER NOT NULL REFERENCES email_provider_v2(id) ON DELETE CASCADE
);

-- Tasks, jobs, intake, audit and settings

CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    status TEXT NOT NULL,
    user_id INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    completed_at TEXT,
    progress_percentage INTEGER,
    message TEXT,
    error_details TEXT,
    task_options TEXT
);
CREATE INDEX IF NOT EXISTS idx_tasks_user ON tasks (user_id);
CREATE INDEX IF NOT EXISTS idx_tasks_type ON tasks (type);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks (status);
CREATE INDEX IF NOT EXISTS idx_tasks_created ON tasks (created_at);

CREATE TABLE IF NOT EXISTS task_history (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    status TEXT NOT NULL,
    user_id INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    completed_at TEXT,
    progress_percentage INTEGER,
    message TEXT,
    error_details TEXT,
    task_options TEXT
);

CREATE TABLE IF NOT EXISTS task_cron_configuration (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL UNIQUE,
    cron_expression TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_by INTEGER NOT NULL DEFAULT -1,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS metadata_fetch_jobs (
    task_id TEXT PRIMARY KEY,
    user_id INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    status_message TEXT,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    total_books_count INTEGER,
    completed_books INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS metadata_fetch_proposals (
    proposal_id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL REFERENCES metadata_fetch_jobs(task_id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL,
    fetched_at TEXT DEFAULT (datetime('now')),
    reviewed_at TEXT,
    reviewer_user_id INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    metadata_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mfp_task ON metadata_fetch_proposals (task_id);
CREATE INDEX IF NOT EXISTS idx_mfp_book ON metadata_fetch_proposals (book_id);
CREATE INDEX IF NOT EXISTS idx_mfp_status ON metadata_fetch_proposals (status);

CREATE TABLE IF NOT EXISTS bookdrop_file (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT NOT NULL UNIQUE,
    file_name TEXT NOT NULL,
    file_size INTEGER,
    status TEXT DEFAULT 'PENDING_REVIEW',
    original_metadata TEXT,
    fetched_metadata TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER,
    username TEXT NOT NULL,
    action TEXT NOT NULL,
    entity_type TEXT,
    entity_id INTEGER,
    description TEXT NOT NULL,
    ip_address TEXT,
    country_code TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_al_created ON audit_log (created_at);
CREATE INDEX IF NOT EXISTS idx_al_user ON audit_log (user_id);
CREATE INDEX IF NOT EXISTS idx_al_action ON audit_log (action);

CREATE TABLE IF NOT EXISTS app_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    category TEXT NOT NULL,
    name TEXT NOT NULL,
    val TEXT NOT NULL,
    UNIQUE (category, name)
);

CREATE TABLE IF NOT EXISTS app_migration (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    migration_name TEXT NOT NULL UNIQUE,
    applied_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- The migrator creates its bookkeeping table before running this; kept here so the schema
-- text alone describes a complete database.
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TEXT NOT NULL DEFAULT (datetime('now')),
    success INTEGER NOT NULL,
    checksum BLOB NOT NULL,
    execution_time INTEGER NOT NULL
);
