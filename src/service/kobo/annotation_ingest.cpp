/*
 * Turns a device's annotation upload into stored rows in two stages. parse_annotation_patch works
 * on the JSON alone and yields clean updates and deletions: ids trimmed and bounded, repeats
 * folded, and no id in both lists. ingest_annotations then takes such lists for one user and one
 * book, tries to find a CFI range for each update in the book's EPUB, and writes deletions before
 * upserts. Anchoring is best effort: a failure there costs the position, not the highlight.
 * Database writes are strict by comparison, as most of their errors reach the caller. The rows are
 * keyed by user, source and the device's own id.
 */
#include "service/kobo/annotation_ingest.hpp"

#include "core/repository/annotation.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/kept.hpp"
#include "core/repository/kobo_state.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"
#include "service/content/content_resolver.hpp"
#include "service/kobo/annotation_anchor.hpp"
#include "service/kobo/reading_state_records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace folioark::service::kobo::annotation_ingest {

namespace {

namespace repo = core::repository;
constexpr std::string_view log_target = "folioark_api::kobo::reading_services";
// Written into each upserted row and passed again when deleting by external id, so both uses have
// to share this value or deletions would no longer match the stored rows.
constexpr std::string_view source = "KOBO";

// next_code_point advances i itself, so the loop has no increment of its own. Counting this way
// lets the id limit treat a multi-byte character as one.
std::size_t code_points(std::string_view value) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < value.size()) {
        text::next_code_point(value, i);
        ++n;
    }
    return n;
}

// Absent, null, non-string and blank values all become nullopt, so a note of only spaces is stored
// as no note. The type check has to precede get_ref, which throws on a mismatch.
std::optional<std::string> trimmed_string(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const std::string_view value = text::trim(found->get_ref<const std::string&>());
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// Unlike trimmed_string this keeps white space and lets an empty string through as a present
// value.
std::optional<std::string> plain_string(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A usable id: a string, trimmed, 1 to 128 code points.
std::optional<std::string> usable_id(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string_view id = text::trim(value.get_ref<const std::string&>());
    // The trimmed form is what gets measured and returned, so " a1 " and "a1" are the same id in
    // the later duplicate and deletion checks.
    if (id.empty() || code_points(id) > max_id_length) return std::nullopt;
    return std::string(id);
}

// Expects an id already passed by usable_id. Missing or mistyped fields never reject the item;
// they fall back to an empty string or nullopt.
KoboAnnotationItem read_item(const nlohmann::json& object, std::string id) {
    KoboAnnotationItem item;
    item.id = std::move(id);
    item.highlighted_text = plain_string(object, "highlightedText").value_or("");
    item.note_text = trimmed_string(object, "noteText");
    item.highlight_color = plain_string(object, "highlightColor");
    item.client_last_modified = plain_string(object, "clientLastModifiedUtc");
    if (const auto location = object.find("location"); location != object.end()) {
        // nlohmann's objects keep their keys sorted, and dump() is compact.
        std::string text = location->dump();
        // An oversized location is dropped whole, because JSON cut at the limit could not be
        // parsed again. The span fields below are still read from it, so such a highlight can
        // still be anchored.
        if (text.size() <= max_location_bytes) item.location_json = std::move(text);
        if (location->is_object()) {
            if (const auto span = location->find("span"); span != location->end() && span->is_object()) {
                item.chapter_title = trimmed_string(*span, "chapterTitle");
                item.chapter_filename = plain_string(*span, "chapterFilename").value_or("");
                // The id is the part after the last "#", without backslashes: a path ending in
                // "#kobo\.4\.2" gives "kobo.4.2".
                if (const auto path = plain_string(*span, "startPath")) {
                    item.span_id = annotation_anchor::span_id_from_path(*path);
                }
                // Integers count as numbers too, and the value is passed on unscaled:
                // AnchorRequest accepts both 0.5 and 50 for the middle of a chapter.
                if (const auto progress = span->find("chapterProgress");
                    progress != span->end() && progress->is_number()) {
                    item.chapter_progress = progress->get<double>();
                }
            }
        }
    }
    // One true flag under any of these keys is enough. Only a JSON boolean counts, so "true" as a
    // string or the number 1 leaves the item an update.
    for (const char* key : {"deleted", "isDeleted", "isRemoved", "_deleted"}) {
        if (const auto found = object.find(key); found != object.end() && found->is_boolean() && found->get<bool>()) {
            item.deleted = true;
        }
    }
    return item;
}

}  // namespace

// Never rejects the body as a whole: whatever cannot be used is counted in skipped. A body that is
// not an object counts as one skipped entry.
KoboAnnotationPatch parse_annotation_patch(const nlohmann::json& body) {
    KoboAnnotationPatch patch;
    if (!body.is_object()) {
        patch.skipped = 1;
        return patch;
    }
    std::vector<KoboAnnotationItem> items;
    for (const char* list : {"updatedAnnotations", "annotations"}) {
        const auto found = body.find(list);
        if (found == body.end() || !found->is_array()) continue;
        for (const auto& element : *found) {
            // The limit is shared by both lists, in the order they are named. Once it is reached,
            // each further element counts as skipped without its id being looked at.
            if (items.size() >= max_items) {
                ++patch.skipped;
                continue;
            }
            std::optional<std::string> id;
            if (element.is_object()) {
                if (const auto raw = element.find("id"); raw != element.end()) id = usable_id(*raw);
            }
            if (!id) {
                ++patch.skipped;
                continue;
            }
            items.push_back(read_item(element, std::move(*id)));
        }
    }
    std::vector<std::string> deletions;
    std::size_t read_ids = 0;
    for (const char* list : {"deletedAnnotationIds", "deletedAnnotations", "removedAnnotations"}) {
        const auto found = body.find(list);
        if (found == body.end() || !found->is_array()) continue;
        for (const auto& element : *found) {
            // Deletions have their own limit, counted over the three lists. Only usable ids use it
            // up, and items flagged as deleted inside the update lists are added later without
            // counting here.
            if (read_ids >= max_items) {
                ++patch.skipped;
                continue;
            }
            std::optional<std::string> id;
            // An entry may be the bare id or an object holding it under "id".
            if (element.is_string()) id = usable_id(element);
            else if (element.is_object()) {
                if (const auto raw = element.find("id"); raw != element.end() && raw->is_string()) id = usable_id(*raw);
            }
            if (!id) {
                ++patch.skipped;
                continue;
            }
            ++read_ids;
            deletions.push_back(std::move(*id));
        }
    }
    std::vector<KoboAnnotationItem> updates;
    // Flagged items join the explicit deletions before the filter below, so a flag on one copy of
    // an id also removes its unflagged copies.
    for (auto& item : items) {
        if (item.deleted) deletions.push_back(item.id);
        else updates.push_back(std::move(item));
    }
    const std::set<std::string> deleted(deletions.begin(), deletions.end());
    // A deletion wins over an update of the same id wherever the two stood in the body.
    std::erase_if(updates, [&](const KoboAnnotationItem& item) { return deleted.contains(item.id); });
    // Of repeated ids only the last update stays, at its own position.
    std::vector<KoboAnnotationItem> unique;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        // With updates a1, b1, a2 the result is b1, a2: a1 is dropped because a later "a" exists.
        // Each search starts after i, so elements already moved out are not compared again. The
        // cost is quadratic, bounded by max_items.
        const bool later = std::any_of(updates.begin() + static_cast<std::ptrdiff_t>(i) + 1, updates.end(),
                                       [&](const KoboAnnotationItem& other) { return other.id == updates[i].id; });
        if (!later) unique.push_back(std::move(updates[i]));
    }
    patch.updates = std::move(unique);
    std::set<std::string> seen;
    for (auto& id : deletions) {
        // insert copies the id into the set before the move, and its result tells whether this is
        // the first occurrence. The first one keeps its place in the order.
        if (seen.insert(id).second) patch.deletions.push_back(std::move(id));
    }
    return patch;
}

// Accepts a colour name or a hex value, ignoring case and outer spaces: " #E8AFCF " gives
// "#F472B6". A missing, empty or unknown colour gets the same default.
std::string map_highlight_color(const std::optional<std::string>& value) {
    if (!value) return "#FACC15";
    const std::string color = text::ascii_lower(text::trim(*value));
    if (color == "pink" || color == "#e8afcf") return "#F472B6";
    if (color == "blue" || color == "#b2e1e8") return "#38BDF8";
    if (color == "green" || color == "#c6e09e") return "#4ADE80";
    if (color == "grey" || color == "gray" || color == "#a0a0a0") return "#A0A0A0";
    return "#FACC15";
}

// Tries a strict parse that needs a zone, then a lenient one for device times without it. Text
// neither accepts gives nullopt, which leaves the row's times unset instead of failing the upload.
std::optional<std::string> parse_device_timestamp(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string plain(text::trim(*value));
    // RFC 3339 with "T", "t" or a space before the time.
    std::string with_t = plain;
    // Index 10 is the character right after a ten-character date such as "2024-05-01". Only this
    // copy is changed; plain keeps the original separator for the check in the lenient branch.
    if (with_t.size() > 10 && (with_t[10] == 't' || with_t[10] == ' ')) with_t[10] = 'T';
    auto at = reading_state::parse_timestamp(std::string_view(with_t));
    // A numeric offset such as "+02:00" is six characters long, so its sign stands at size - 6.
    const bool zoned = !with_t.empty() && (with_t.back() == 'Z' || with_t.back() == 'z' ||
                                          (with_t.size() > 6 && (with_t[with_t.size() - 6] == '+' ||
                                                                 with_t[with_t.size() - 6] == '-')));
    if (!(at && zoned)) {
        while (!plain.empty() && plain.back() == 'Z') plain.pop_back();
        at = reading_state::parse_timestamp_lenient(plain);
        // Without a zone only an uppercase "T" is accepted: "2024-05-01T10:00:00" can pass, while
        // "2024-05-01 10:00:00" is dropped here.
        if (at && plain.find('T') == std::string::npos) at.reset();
    }
    if (!at) return std::nullopt;
    return reading_state::format_db_timestamp(*at);
}

// The lists are taken by value, so they live in the coroutine frame across each suspension. db is
// only a reference and has to outlive the task.
runtime::Task<void> ingest_annotations(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                       std::int64_t user_id, std::int64_t book_id,
                                       std::vector<KoboAnnotationItem> updates, std::vector<std::string> deletions) {
    // An unknown book ends the task normally, and the deletions are dropped along with the
    // updates.
    const auto book = co_await db.read([&](core::db::Connection& c) { return repo::book::find_by_id(c, book_id); });
    if (!book) {
        log::warn(log_target, "Kobo annotation upload for an unknown book — dropping", {{"book_id", book_id}});
        co_return;
    }
    // One empty slot per update, index for index. Any failure before the assignment from file_work
    // leaves the slots empty, and the highlights are then stored without a position.
    std::vector<std::optional<std::string>> cfis(updates.size());
    if (!updates.empty()) {
        std::optional<repo::book_file::BookFileRow> file;
        try {
            file = co_await db.read([&](core::db::Connection& c) { return repo::book_file::find_primary(c, book_id); });
        } catch (const std::exception&) {
            log::debug(log_target, "kobo annotation anchoring: file lookup failed", {{"book_id", book_id}});
        }
        std::optional<std::filesystem::path> local;
        // Only an EPUB primary file can be searched; for other types, or with no store, local
        // stays empty and anchoring is skipped.
        if (file && file->book_type == core::models::enums::BookFileType::Epub && store) {
            try {
                auto resolving = content::resolve_local_file(*store, *file);
                local = co_await std::move(resolving);
            } catch (const std::exception& e) {
                log::debug(log_target, "kobo annotation anchoring: cannot materialize EPUB",
                           {{"book_id", book_id}, {"error", e.what()}});
            }
        }
        if (local) {
            std::optional<bookmark_location::SpanMap> span_map;
            if (file->current_hash && !text::trim(*file->current_hash).empty()) {
                try {
                    const std::int64_t file_id = file->id;
                    const auto row = co_await db.read(
                        [file_id](core::db::Connection& c) { return repo::kobo_state::find_span_map(c, file_id); });
                    // Span ids belong to one exact content of the file, so a map recorded under
                    // another hash is ignored. Anchoring then runs without a map, as it does when
                    // the lookup throws.
                    if (row && row->file_hash && *row->file_hash == *file->current_hash) {
                        span_map = bookmark_location::read_span_map(row->span_map_json);
                    }
                } catch (const std::exception&) {
                }
            }
            std::vector<annotation_anchor::AnchorRequest> requests;
            for (const auto& item : updates) {
                requests.push_back({item.chapter_progress, item.chapter_filename, item.highlighted_text, item.span_id});
            }
            try {
                // The job owns its path, map and requests, since it runs outside this coroutine.
                // The raw pointer to the map is valid for the call because the map is part of the
                // job.
                auto job = [path = *local, map = std::move(span_map), requests = std::move(requests)] {
                    return annotation_anchor::anchor_annotations(path, map ? &*map : nullptr, requests);
                };
                // The device's user's file work: their share, never a thread the catalogue needs.
                cfis = co_await runtime::file_work(std::move(job), runtime::FileWorkFor({}, user_id));
            } catch (const std::exception& e) {
                log::warn(log_target, "kobo annotation anchoring task panicked",
                          {{"book_id", book_id}, {"error", e.what()}});
            }
        }
    }
    // Deletions first: what they free is room for the updates.
    if (!deletions.empty()) {
        std::int64_t removed = 0;
        for (const auto& id : deletions) {
            // Each id is its own write, and changes() is read inside it, before another statement
            // on the connection can alter the count. The book is not part of the key. An error
            // here ends the task before any update is stored.
            removed += co_await db.write([&](core::db::Connection& c) {
                repo::annotation::delete_by_external_id(c, user_id, source, id);
                return static_cast<std::int64_t>(c.changes());
            });
        }
        log::debug(log_target, "Kobo annotations deleted", {{"book_id", book_id}, {"removed", removed}});
    }
    std::int64_t kept = 0;
    std::int64_t left_out = 0;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const auto& item = updates[i];
        repo::ExternalAnnotation row;
        row.user_id = user_id;
        row.book_id = book_id;
        // cfis was replaced by the job's result, so its size is checked again. An unplaced
        // highlight is stored with an empty cfi.
        row.cfi = i < cfis.size() && cfis[i] ? *cfis[i] : std::string();
        row.text = item.highlighted_text;
        row.color = map_highlight_color(item.highlight_color);
        row.style = "highlight";
        row.note = item.note_text;
        row.chapter_title = item.chapter_title;
        // Both times come from the device's clock, not the server's, and stay unset together when
        // the text cannot be parsed.
        row.created_at = parse_device_timestamp(item.client_last_modified);
        row.updated_at = row.created_at;
        row.source = std::string(source);
        row.external_id = item.id;
        row.external_location = item.location_json;
        // A highlight past a field's bound is left out, the others kept; past the user's bounds
        // in rows or bytes nothing more is kept, and the device is told.
        std::optional<std::string> refused;
        try {
            // Every row is a separate write, so rows stored before a later failure are not undone
            // here.
            co_await db.write([&](core::db::Connection& c) { repo::annotation::upsert_external(c, row); });
            ++kept;
        } catch (const core::repository::kept::Refused& e) {
            refused = e.payload();
        } catch (const core::ApiError& e) {
            // Only BadRequest is taken as a fault of this one highlight; any other kind ends the
            // task and reaches the caller.
            if (e.kind() != core::ApiErrorKind::BadRequest) throw;
            ++left_out;
            log::warn(log_target, "Kobo annotation left out", {{"book_id", book_id}, {"reason", e.payload()}});
        }
        // The refused row itself counts as not kept: with 10 updates and a refusal at i = 7,
        // not_kept is 3. Throwing again is what lets the caller report the bound.
        if (refused) {
            log::warn(log_target, "Kobo annotations past the user's bound: the rest are not kept",
                      {{"book_id", book_id},
                       {"user_id", user_id},
                       {"kept", kept},
                       {"not_kept", static_cast<std::int64_t>(updates.size() - i)},
                       {"bound", *refused}});
            throw core::repository::kept::Refused(*refused);
        }
    }
    // "deleted" is the number of ids asked for, while "removed" in the earlier debug line counts
    // rows that really went. An id with no stored row raises only the first.
    log::info(log_target, "Kobo annotations ingested",
              {{"book_id", book_id},
               {"user_id", user_id},
               {"upserted", kept},
               {"left_out", left_out},
               {"deleted", static_cast<std::int64_t>(deletions.size())}});
}

}  // namespace folioark::service::kobo::annotation_ingest
