-- The networks each account passed a check of its secret from, as the login limiter remembers
-- them: past an account's bound of failures, strangers are refused its name while these keep
-- their own window. Kept here so that a restart forgets none of them, or strangers could lock
-- the owner out of every network after each restart. One row per kind of secret, account (the
-- first bytes of the digest of the name as sent, in hex, never the name) and network (the
-- digest of its caller key, never the address); the latest 16 of an account, for the refresh
-- token's life after their last pass (epoch seconds).
CREATE TABLE login_known_network (
    kind TEXT NOT NULL,
    account TEXT NOT NULL,
    network INTEGER NOT NULL,
    passed_at INTEGER NOT NULL,
    PRIMARY KEY (kind, account, network)
) WITHOUT ROWID;
