-- A book sent by e-mail is kept from its request to its end: what the send needs (the ids of the
-- book, the file and the provider, the recipient's address; never the book's bytes) and how it
-- ended, so that a stop, a failure or a crash leaves each send recorded.
CREATE TABLE email_send (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    username TEXT NOT NULL,
    book_id INTEGER NOT NULL,
    book_file_id INTEGER NOT NULL,
    provider_id INTEGER NOT NULL,
    recipient TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'WAITING',
    reason TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    ended_at TEXT
);
CREATE INDEX idx_email_send_user_status ON email_send (user_id, status, id);
CREATE INDEX idx_email_send_status ON email_send (status);
