/*
 * Lists the tables the server keeps for its own reasons and holds the look-ups, checks and
 * messages that work on the declared bounds. The look-ups walk kept_kinds in its declared order
 * and take the first match. A text from a request is either refused, by check_size through fits,
 * with the wording of size_bound_text, or shortened by cut_to. Limits on counts and totals are
 * given here as a number from kept and as message texts; comparing the two is left to the caller.
 */
#include "core/users/user_bounds.hpp"

#include "config/app_config.hpp"
#include "core/error/api_error.hpp"

#include "platform/text/limits.hpp"
#include "platform/text/truncate.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::core::users {

// Checked at compile time: the two defaults stand in different headers, and changing one alone
// stops the build here. The cast is needed because the configuration's field is unsigned and the
// declaration's is not.
static_assert(config::ServerConfig{}.max_kept_bytes_per_user == static_cast<std::uint64_t>(default_user_kept_bytes),
              "the configuration's default is the declaration's");

namespace {

// What the server keeps that no request makes it keep at will: the library itself, edited only
// by holders of a right over it; and the server's own records of its work. What it keeps as
// history or as credentials is declared apart (history_kinds).
constexpr ServerTable server_table_list[] = {
    {"app_migration", "the schema's own history, written by the migrations"},
    {"schema_migrations", "the schema's own history, written by the migrations"},
    {"sqlite_sequence", "SQLite's own record of the ids given out"},
    {"catalogue_identity", "one row: the catalogue's name"},
    {"jwt_secret", "the server's own signing key"},
    {"app_settings", "the server's settings, set by an administrator"},
    {"users", "accounts, made by an administrator, the first-run setup or a sign-in provider; what a user changes "
              "in their own is chosen from fixed lists or hashed"},
    {"user_permissions", "rights, given by an administrator"},
    {"user_library_mapping", "libraries a user sees, given by an administrator"},
    {"user_content_restriction", "restrictions, set by an administrator"},
    {"user_session_end", "one row a user: when their sessions last ended"},
    {"login_known_network",
     "the networks an account passed a check of its secret from: only a right secret adds one, the latest 16 an "
     "account, each for 30 days after its last pass"},
    {"oidc_group_mapping", "sign-in provider groups, mapped by an administrator"},
    {"library", "the library, managed by holders of the right to manage it"},
    {"library_path", "the library, managed by holders of the right to manage it"},
    {"book", "the library's books: one a file in a library's folders or an upload by a holder of a right"},
    {"book_file", "the library's books: one a file in a library's folders or an upload by a holder of a right"},
    {"book_file_document_id", "the ids a book file has carried, one a file and version"},
    {"book_file_missing", "the server's record of files gone from their folders"},
    {"book_artifact_pending", "the server's record of work left to do on a book's files"},
    {"book_write_back_pending", "the server's record of metadata left to write into files"},
    {"payload_write_pending", "the server's record of book files being written"},
    {"stored_object", "the record of each object the server stores"},
    {"retired_object", "objects the server retired: of a name a change replaced, the version replaced last and those "
                       "a copy of the catalogue may name; kept for the retention window"},
    {"catalogue_copy", "the copies of the catalogue its own backup command made, one a backup, kept for the retention "
                       "window"},
    {"version_clock", "one row: the count of the changes that replaced a stored version"},
    {"object_first_seen", "the objects a collection found unreferenced and dated ahead of the clock, one an object, "
                          "until it is gone or referred to"},
    {"book_metadata", "the library's metadata, edited by holders of the right to edit it"},
    {"book_metadata_fts", "the search index of the library's metadata"},
    {"book_metadata_fts_config", "the search index of the library's metadata"},
    {"book_metadata_fts_data", "the search index of the library's metadata"},
    {"book_metadata_fts_docsize", "the search index of the library's metadata"},
    {"book_metadata_fts_idx", "the search index of the library's metadata"},
    {"book_metadata_author_mapping", "the library's metadata, edited by holders of the right to edit it"},
    {"book_metadata_category_mapping", "the library's metadata, edited by holders of the right to edit it"},
    {"book_metadata_mood_mapping", "the library's metadata, edited by holders of the right to edit it"},
    {"book_metadata_tag_mapping", "the library's metadata, edited by holders of the right to edit it"},
    {"author", "the library's metadata, edited by holders of the right to edit it"},
    {"category", "the library's metadata, edited by holders of the right to edit it"},
    {"mood", "the library's metadata, edited by holders of the right to edit it"},
    {"tag", "the library's metadata, edited by holders of the right to edit it"},
    {"book_award", "the library's metadata, edited by holders of the right to edit it"},
    {"public_book_review", "reviews fetched from providers for holders of the right to edit metadata"},
    {"comic_metadata", "the library's metadata, edited by holders of the right to edit it"},
    {"comic_character", "the library's metadata, edited by holders of the right to edit it"},
    {"comic_creator", "the library's metadata, edited by holders of the right to edit it"},
    {"comic_creator_mapping", "the library's metadata, edited by holders of the right to edit it"},
    {"comic_location", "the library's metadata, edited by holders of the right to edit it"},
    {"comic_metadata_character_mapping", "the library's metadata, edited by holders of the right to edit it"},
    {"comic_metadata_location_mapping", "the library's metadata, edited by holders of the right to edit it"},
    {"comic_metadata_team_mapping", "the library's metadata, edited by holders of the right to edit it"},
    {"comic_team", "the library's metadata, edited by holders of the right to edit it"},
    {"metadata_fetch_jobs", "metadata fetches started by holders of the right to edit metadata"},
    {"metadata_fetch_proposals", "metadata fetches started by holders of the right to edit metadata"},
    {"bookdrop_file", "files dropped into the bookdrop folder or uploaded by holders of the right to upload"},
    {"custom_font", "fonts uploaded by holders of the right to manage fonts"},
    {"tasks", "tasks started by holders of the right to run them, or on the server's schedule"},
    {"task_cron_configuration", "one row a kind of task, set by holders of the right to run tasks"},
    {"kobo_span_map", "the server's map of a book file's places for Kobo, one a file"},
    {"kobo_library_snapshot", "what a user's Kobo was last sent: the last delivered and the one being delivered"},
    {"kobo_snapshot_book", "what a user's Kobo was last sent: one row a book of a snapshot"},
    {"kobo_snapshot_removed_book", "what a user's Kobo was last sent: one row a book of a snapshot"},
    {"kobo_removed_books_tracking", "what a user's Kobo was last sent: one row a book of a snapshot"},
    {"kobo_snapshot_tag", "what a user's Kobo was last sent: one row a collection of a sync being delivered"},
    {"kobo_deleted_book_progress", "no longer written: kept as older catalogues hold it"},
    {"epub_viewer_preference", "no longer written: kept as older catalogues hold it"},
    {"opds_user", "no longer written: kept as older catalogues hold it"},
    {"email_provider", "no longer written: kept as older catalogues hold it"},
    {"email_recipient", "no longer written: kept as older catalogues hold it"},
    {"user_kept", "the running totals of what each user keeps, kept by the kept kinds' triggers"},
};

}  // namespace

// The span looks into a constant array that lives as long as the program, so callers may hold on
// to it. The order is that of the list above, and the reference page prints it so.
std::span<const ServerTable> server_tables() { return server_table_list; }

// Collects each bound used by a kept kind's field once, in the order of first use. If two kinds
// use bounds A, B and then B, C, the result is A, B, C. A bound that no field refers to does not
// appear.
std::vector<SizeBound> size_bounds() {
    std::vector<SizeBound> out;
    for (const auto* k : kept_kinds) {
        for (const auto& f : k->fields) {
            // Bounds are told apart by name alone, so two with the same name and different limits
            // would show as the first one. Names must therefore be unique among bounds.
            if (std::none_of(out.begin(), out.end(), [&](const SizeBound& b) { return b.name == f.bound->name; })) {
                out.push_back(*f.bound);
            }
        }
    }
    return out;
}

// Gives null for a table that is not declared as kept, server tables included, so the result must
// be tested before use. The pointer leads into the declaration and is not the caller's to free.
const KeptKind* kind_of_table(std::string_view table) {
    for (const auto* k : kept_kinds) {
        if (k->table == table) return k;
    }
    return nullptr;
}

// The name looked for is the one the triggers write into the kind column of user_kept, so a stored
// total can be traced back to its declaration. Null means that no kind has this name.
const KeptKind* kind_named(std::string_view name) {
    for (const auto* k : kept_kinds) {
        if (k->name == name) return k;
    }
    return nullptr;
}

// The noun must be a plural that can end the sentence: a maximum of 100 and the noun "shelves"
// give "A user may keep at most 100 shelves".
std::string user_bound_text(const UserBound& bound) {
    return fmt::format("A user may keep at most {} {}", bound.max, bound.noun);
}

// The limit covers one whole row and not a single field. The kind's record text opens the
// sentence, so it has to read as its subject.
std::string row_bytes_text(const KeptKind& kind) {
    return fmt::format("{} must be at most {} bytes in all", kind.record, kind.row_bytes);
}

// Takes the limit as an argument because the configuration has its own value for it, for which
// default_user_kept_bytes is just the default.
std::string user_bytes_text(std::int64_t max) { return fmt::format("A user may keep at most {} bytes in all", max); }

// Counts the rows in the bound's own table at the moment of the call and does not use the running
// totals, so it also works for a table without triggers. A user without rows gets 0, as COUNT
// gives a row in any case.
std::int64_t kept(db::Connection& conn, const UserBound& bound, std::int64_t user_id) {
    // Table and column are the bound's own constants; only the user id is a bind.
    return conn.fetch_one<std::int64_t>(
        fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", bound.table, bound.owner_column), user_id);
}

// Names the unit the limit is counted in, the same choice fits makes, so the message agrees with
// the check that failed.
std::string size_bound_text(const SizeBound& bound) {
    return fmt::format("{} must be at most {} {}", bound.field, bound.max, bound.characters ? "characters" : "bytes");
}

// A value of exactly the maximum fits. With a maximum of 5, "héllo" is 6 bytes in UTF-8 but 5
// characters: it fits a bound in characters, after a count, and not one in bytes.
bool fits(const SizeBound& bound, std::string_view value) {
    const auto max = static_cast<std::size_t>(bound.max);
    // Bytes bound characters from above: a short value needs no count.
    return bound.characters ? value.size() <= max || text::char_count(value) <= max : value.size() <= max;
}

// Throws a bad request with the bound's text when the value is too long and returns quietly
// otherwise, so it belongs before the write it guards.
void check_size(const SizeBound& bound, std::string_view value) {
    if (!fits(bound, value)) throw ApiError::bad_request(size_bound_text(bound));
}

// Needed beside the other two: a std::string converts equally well to a string_view and to an
// optional string, so without this exact match such a call would be ambiguous.
void check_size(const SizeBound& bound, const std::string& value) { check_size(bound, std::string_view(value)); }

// A missing value passes, since there is nothing to measure. Whether the field may be missing has
// to be decided elsewhere.
void check_size(const SizeBound& bound, const std::optional<std::string>& value) {
    if (value) check_size(bound, std::string_view(*value));
}

// For texts that are shortened where check_size would refuse them. The limit handed on is
// max_bytes and not max, because a bound may be counted in characters while the cut is given a
// size in bytes.
std::string cut_to(const SizeBound& bound, std::string_view text) {
    return text::cut_marked(text, static_cast<std::size_t>(bound.max_bytes()));
}

// Settles the same ambiguity as the std::string overload of check_size.
std::string cut_to(const SizeBound& bound, const std::string& text) { return cut_to(bound, std::string_view(text)); }

std::optional<std::string> cut_to(const SizeBound& bound, const std::optional<std::string>& text) {
    // A missing text stays missing and does not become an empty one, so the two can still be told
    // apart once stored.
    if (!text) return std::nullopt;
    // The dereferenced value is a std::string, so this calls the overload above and not this
    // function again.
    return cut_to(bound, *text);
}

}  // namespace folioark::core::users
