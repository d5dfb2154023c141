#include "service/tasks/bookdrop_scan.hpp"

#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/blob/entity_tag.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/sweep_rule.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "core/repository/stored_object.hpp"
#include "service/bookdrop/original_metadata.hpp"
#include "platform/json/writer.hpp"

#include <fmt/format.h>

#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace folioark::service::tasks {

namespace {

using models::enums::BookdropFileStatus;

struct Listed {
    std::string key;
    std::uint64_t size = 0;
    std::optional<std::string> e_tag;
    blob::ObjectMetadata metadata;
};

}  // namespace

std::string bookdrop_summary(const BookdropScanCounts& counts) {
    return fmt::format("Bookdrop scan: {} new files, {} skipped, {} discarded (object gone)", counts.new_files,
                       counts.skipped, counts.discarded);
}

std::optional<std::string> bookdrop_original_metadata(std::string_view file_name) {
    // No dot, a leading dot only (".hidden"), and ".." have no extension.
    const std::string_view known_by = models::enums::format_extension(file_name);
    if (known_by.empty()) return std::nullopt;
    // The title is the name before the extension's dot ("Dune" of "Dune.fb2.gz" too).
    const auto dot = static_cast<std::size_t>(known_by.data() - file_name.data()) - 1;
    std::string extension(known_by);
    for (auto& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!models::enums::book_type_for_extension(extension)) return std::nullopt;
    std::string format = extension;
    for (auto& ch : format) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string out = "{\"format\":";
    json::append_escaped(out, format);
    out += ",\"title\":";
    json::append_escaped(out, file_name.substr(0, dot));
    out += "}";
    return out;
}

namespace {

namespace drops = repository::bookdrop_file;

// Whether the listed object is the bytes its row names, as far as the listing tells: the same
// size, and the same entity tag where both are known (a local store's tags change with every
// rewrite of a file, and with a copy of it). Their SHA-256, where the row has one, settles
// what the tags leave open.
bool listed_as_recorded(const drops::KnownFile& row, const Listed& object) {
    if (row.file_size && *row.file_size >= 0 && static_cast<std::uint64_t>(*row.file_size) != object.size) return false;
    if (row.object_etag && object.e_tag) return blob::same_entity_tag(*row.object_etag, *object.e_tag);
    return true;
}

}  // namespace

runtime::Task<BookdropScanCounts> scan_bookdrop(const db::Database& db, const blob::BlobStore& store,
                                                std::filesystem::path cache_root, runtime::FileWorkFor requester) {
    // What the scan judges is what was there when it began (core/blob/sweep_rule.hpp): a row
    // written since, or a file a write of this process stored meanwhile, is not judged by it.
    const blob::SweepStart sweep = blob::begin_sweep();
    // The rows registered before the listing: exactly those it can judge (a row names its
    // bytes for good, and the catalogue's times are whole seconds).
    std::int64_t registered_before = 0;
    try {
        registered_before = co_await db.read([](db::Connection& c) { return drops::last_id(c); });
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    std::vector<Listed> listed;
    auto listing = store.list_prefix(std::string(blob::layout_prefix(blob::object_layout(blob::ObjectKind::Bookdrop))));
    for (;;) {
        std::optional<blob::ObjectMetadata> item;
        std::optional<std::string> failure;
        try {
            item = co_await listing.next();
        } catch (const ApiError& e) {
            failure = e.text();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) throw ApiError::storage(fmt::format("Bookdrop prefix listing failed: {}", *failure));
        if (!item) break;
        listed.push_back({item->location, item->size, item->e_tag, *item});
    }

    std::unordered_map<std::string, drops::KnownFile> known;
    // Intake files the server retired (finalized, or discarded while the store refused to
    // delete them): those very bytes are not taken in again.
    std::unordered_map<std::string, repository::stored_object::Retired> retired;
    try {
        auto read = co_await db.read([](db::Connection& c) {
            return std::pair{drops::list_known_files(c),
                             repository::stored_object::list_retired_under(
                                 c, blob::layout_prefix(blob::object_layout(blob::ObjectKind::Bookdrop)))};
        });
        for (auto& row : read.first) {
            auto key = row.key;
            known.emplace(std::move(key), std::move(row));
        }
        for (auto& r : read.second) {
            auto key = r.key;
            retired.emplace(std::move(key), std::move(r));
        }
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    std::unordered_set<std::string> present;
    for (const auto& object : listed) present.insert(object.key);

    BookdropScanCounts counts;
    // What each new file says is read before the rows are written, outside the writer.
    struct Candidate {
        const Listed* object = nullptr;
        std::string name;
        bookdrop::IntakeRead read;
        // The row whose name the file has, when its bytes are other than that row's.
        std::optional<drops::KnownFile> replaces;
    };
    std::vector<Candidate> candidates;
    // Rows whose bytes are the listed ones under a tag of their own: the tag is recorded, with
    // the retirement of those bytes (a finalized file's), for the collection to know them.
    struct Retagged {
        std::int64_t id = 0;
        std::optional<std::string> e_tag;
        std::string key;
        std::optional<std::string> sha256;
    };
    std::vector<Retagged> retagged;
    for (const auto& object : listed) {
        // A write of this process is storing it now (an upload): its own row follows.
        if (sweep.written_since(object.key)) continue;
        const auto row = known.find(object.key);
        // A row registered since the listing began may name bytes the listing predates.
        if (row != known.end() && row->second.id > registered_before) continue;
        if (row != known.end() && listed_as_recorded(row->second, object)) {
            if (!row->second.object_etag && object.e_tag) retagged.push_back({row->second.id, object.e_tag, object.key, {}});
            continue;
        }
        if (row == known.end()) {
            const auto gone = retired.find(object.key);
            if (gone != retired.end() && repository::stored_object::is_retired_version(gone->second, object.metadata, store.is_local, true)) {
                continue;
            }
        }
        const auto slash = object.key.rfind('/');
        std::string name = slash == std::string::npos ? object.key : object.key.substr(slash + 1);
        auto metadata = bookdrop_original_metadata(name);
        if (!metadata) {
            ++counts.skipped;
            continue;
        }
        auto reading = bookdrop::read_intake_object(std::move(*metadata), store, object.key, object.size, object.e_tag,
                                                    cache_root, name, requester);
        auto read = co_await std::move(reading);
        // Other bytes than listed are there now: the next scan looks at them.
        if (read.changed) continue;
        if (row != known.end()) {
            // Another tag, the same bytes (a local file copied elsewhere and back): the same file.
            const auto& was = row->second;
            if (read.sha256 && was.object_sha256 && *read.sha256 == *was.object_sha256 &&
                (!was.file_size || static_cast<std::uint64_t>(*was.file_size) == object.size)) {
                retagged.push_back({was.id, read.e_tag ? read.e_tag : object.e_tag, object.key, read.sha256});
                continue;
            }
        }
        Candidate candidate{&object, std::move(name), std::move(read), std::nullopt};
        if (row != known.end()) candidate.replaces = row->second;
        candidates.push_back(std::move(candidate));
    }
    co_await db.write([&](db::Connection& c) {
        for (const auto& again : retagged) {
            drops::set_object_etag(c, again.id, again.e_tag);
            if (again.sha256) repository::stored_object::retag_retired(c, again.key, *again.sha256, again.e_tag);
        }
        for (const auto& candidate : candidates) {
            const Listed& object = *candidate.object;
            try {
                // A file replaced while it waited for review: the row's bytes are gone, and the
                // new bytes are a file of their own, reviewed afresh.
                if (candidate.replaces && candidate.replaces->status == BookdropFileStatus::PendingReview) {
                    const auto now = drops::find_by_id(c, candidate.replaces->id);
                    if (now && now->status == BookdropFileStatus::PendingReview &&
                        drops::update_status_if(c, now->id, BookdropFileStatus::PendingReview, now->updated_at,
                                                BookdropFileStatus::Discarded) > 0) {
                        ++counts.discarded;
                    }
                }
                const auto e_tag = candidate.read.e_tag ? candidate.read.e_tag : object.e_tag;
                drops::create(c, object.key, candidate.name, static_cast<std::int64_t>(object.size),
                              candidate.read.metadata, object.key, e_tag, candidate.read.sha256);
                ++counts.new_files;
            } catch (const std::exception&) {
                ++counts.skipped;  // a racing scan registered it first, or the insert failed
            }
        }
    });

    std::vector<drops::BookdropFileRow> waiting;
    try {
        waiting = co_await db.read([](db::Connection& c) { return drops::find_by_status(c, BookdropFileStatus::PendingReview); });
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    co_await db.write([&](db::Connection& c) {
        for (const auto& row : waiting) {
            if (!row.object_key || present.contains(*row.object_key)) continue;
            // Registered after the listing began (an upload answered meanwhile), or its file
            // written by this process since: the listing cannot say it is gone.
            if (row.id > registered_before || sweep.written_since(*row.object_key)) continue;
            try {
                if (drops::update_status_if(c, row.id, BookdropFileStatus::PendingReview, row.updated_at,
                                            BookdropFileStatus::Discarded) == 0) {
                    continue;
                }
            } catch (const std::exception&) {
            }
            ++counts.discarded;
        }
    });
    co_return counts;
}

}  // namespace folioark::service::tasks
