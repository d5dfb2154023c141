ALTER TABLE email_provider_v2 ADD COLUMN provider_type TEXT NOT NULL DEFAULT 'SMTP';
