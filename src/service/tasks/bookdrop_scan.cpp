#include "service/tasks/bookdrop_scan.hpp"

#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/blob/entity_tag.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/sweep_rule.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "core/repository/stored_object.hpp"
#include "media/scan/reconcile.hpp"
#include "service/bookdrop/intake_turn.hpp"
#include "service/bookdrop/original_metadata.hpp"
#include "service/tasks/library_sync.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/turn.hpp"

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
    std::string out = fmt::format("Bookdrop scan: {} new files, {} skipped, {} discarded (object gone)", counts.new_files,
                                  counts.skipped, counts.discarded);
    if (counts.failed > 0) out += fmt::format(", {} not registered (see the log)", counts.failed);
    return out;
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

// The one turn of the process's bookdrop scans.
runtime::Turn& scan_turn() {
    static runtime::Turn turn;
    return turn;
}

}  // namespace

std::size_t bookdrop_scans_waiting() { return scan_turn().waiting(); }

runtime::Task<BookdropScanCounts> scan_bookdrop(const db::Database& db, const blob::BlobStore& store,
                                                std::filesystem::path cache_root, runtime::FileWorkFor requester) {
    auto taking = scan_turn().take();
    const runtime::Turn::Held scanning = co_await std::move(taking);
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
    // The new files read so far are registered a batch at a time, each batch's files judged
    // under their turns, so that a scan stopped part way (the server stopping, the rescan's
    // caller gone, file work refused) keeps what it read, which the next scan then passes over,
    // and a bookdrop of thousands of new files never holds what all of them say at once.
    const auto register_batch = [&]() -> runtime::Task<void> {
        // A file replaced while it waited for review is judged under its turn: one a finalize is
        // importing now is left to it (and its new bytes to the next scan).
        std::vector<bookdrop::IntakeTurn> replacing;
        std::erase_if(candidates, [&](const Candidate& candidate) {
            if (!candidate.replaces) return false;
            auto turn = bookdrop::try_intake_turn(candidate.replaces->id);
            if (!turn) return true;
            replacing.push_back(std::move(*turn));
            return false;
        });
        // Why each new file that could not be registered was not, to be logged once the writer is free.
        std::vector<std::pair<std::string, std::string>> unregistered;
        if (!retagged.empty() || !candidates.empty()) {
            co_await db.write([&](db::Connection& c) {
                for (const auto& again : retagged) {
                    if (again.id > 0) drops::set_object_etag(c, again.id, again.e_tag);
                    if (again.sha256) repository::stored_object::retag_retired(c, again.key, *again.sha256, again.e_tag);
                }
                for (const auto& candidate : candidates) {
                    const Listed& object = *candidate.object;
                    try {
                        // A file replaced while it waited for review: the row's bytes are gone, and the
                        // new bytes are a file of their own, reviewed afresh.
                        if (candidate.replaces) {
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
                    } catch (const ApiError& e) {
                        // Only a file waiting under the name already stops the insert: a racing scan
                        // (or an upload) registered it first.
                        if (e.kind() == ApiErrorKind::NotFound) {
                            ++counts.skipped;
                        } else {
                            ++counts.failed;
                            unregistered.emplace_back(object.key, e.text());
                        }
                    } catch (const std::exception& e) {
                        ++counts.failed;
                        unregistered.emplace_back(object.key, e.what());
                    }
                }
            });
        }
        replacing.clear();
        retagged.clear();
        candidates.clear();
        for (const auto& [key, why] : unregistered) {
            log::warn(kTaskImplTarget, "Bookdrop file could not be registered for review; the next scan tries again",
                      {{"key", key}, {"error", why}});
        }
    };
    for (const auto& object : listed) {
        // A write of this process is storing it now (an upload): its own row follows.
        if (sweep.written_since(object.key)) continue;
        const auto row = known.find(object.key);
        // A row registered since the listing began may name bytes the listing predates.
        if (row != known.end() && row->second.id > registered_before) continue;
        // Only a file waiting for review claims the bytes under its name: a finalized or
        // discarded row is its file's history, not the file, and other bytes, or the same ones
        // dropped again once the server no longer keeps them, are a file of their own.
        const bool waiting = row != known.end() && row->second.status == BookdropFileStatus::PendingReview;
        if (waiting && listed_as_recorded(row->second, object)) {
            if (!row->second.object_etag && object.e_tag) retagged.push_back({row->second.id, object.e_tag, object.key, {}});
            continue;
        }
        // The bytes the server keeps under a retired name: a finalized file's, kept for the
        // retention window, or a discarded one's that the store would not delete.
        const auto gone = waiting ? retired.end() : retired.find(object.key);
        if (gone != retired.end() &&
            repository::stored_object::is_retired_version(gone->second, object.metadata, store.is_local, true)) {
            continue;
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
        // Another tag, the same bytes (a local file copied elsewhere and back): the same file,
        // or the same bytes the server keeps.
        if (waiting) {
            const auto& was = row->second;
            if (read.sha256 && was.object_sha256 && *read.sha256 == *was.object_sha256 &&
                (!was.file_size || static_cast<std::uint64_t>(*was.file_size) == object.size)) {
                retagged.push_back({was.id, read.e_tag ? read.e_tag : object.e_tag, object.key, read.sha256});
                continue;
            }
        } else if (gone != retired.end()) {
            const auto& kept = gone->second.bytes;
            if (read.sha256 && kept.sha256 && *read.sha256 == *kept.sha256 && (!kept.size || *kept.size == object.size)) {
                retagged.push_back({0, read.e_tag ? read.e_tag : object.e_tag, object.key, read.sha256});
                continue;
            }
        }
        Candidate candidate{&object, std::move(name), std::move(read), std::nullopt};
        if (waiting) candidate.replaces = row->second;
        candidates.push_back(std::move(candidate));
        if (candidates.size() >= bookdrop_register_batch) {
            auto registering = register_batch();
            co_await std::move(registering);
        }
    }
    {
        auto registering = register_batch();
        co_await std::move(registering);
    }

    std::vector<drops::BookdropFileRow> waiting;
    try {
        waiting = co_await db.read([](db::Connection& c) { return drops::find_by_status(c, BookdropFileStatus::PendingReview); });
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    // A waiting file the listing lacks is gone only by the library scan's rule: two looks at
    // least missing_confirmation_seconds apart miss it, and each time the store, asked for it,
    // confirms. A listing that holds nothing at all judges none: a share not mounted, a wrong
    // prefix and an emptied folder look alike, and the files wait until a listing shows others.
    const bool judging = !listed.empty();
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    std::vector<std::int64_t> listed_again;
    std::vector<const drops::BookdropFileRow*> first_missed;
    std::vector<const drops::BookdropFileRow*> confirmed;
    std::size_t looks = 0;
    for (const auto& row : waiting) {
        if (!row.object_key) continue;
        if (present.contains(*row.object_key)) {
            if (row.missing_since) listed_again.push_back(row.id);
            continue;
        }
        if (!judging) continue;
        // Registered after the listing began (an upload answered meanwhile), or its file
        // written by this process since: the listing cannot say it is gone.
        if (row.id > registered_before || sweep.written_since(*row.object_key)) continue;
        // Missed before, too short a while ago: the second look waits for its time.
        if (row.missing_since && !media::scan::missed_long_enough(row.missing_since, now)) continue;
        // The rest wait for later scans: a bookdrop emptied by hand of thousands of files is
        // asked for a bounded number of them each time.
        if (looks == max_store_looks_per_scan) continue;
        ++looks;
        bool there = false;
        std::optional<std::string> unanswered;
        try {
            there = co_await store.exists(*row.object_key);
        } catch (const ApiError& e) {
            unanswered = e.text();
        } catch (const std::exception& e) {
            unanswered = e.what();
        }
        if (unanswered) {
            log::warn(kTaskImplTarget, "Bookdrop file missing from the listing and the store did not answer for it; kept",
                      {{"bookdrop_file_id", row.id}, {"key", *row.object_key}, {"error", *unanswered}});
            continue;
        }
        if (there) {
            log::warn(kTaskImplTarget, "Bookdrop file missing from the listing but the store holds it (listing lag?); kept",
                      {{"bookdrop_file_id", row.id}, {"key", *row.object_key}});
            if (row.missing_since) listed_again.push_back(row.id);
            continue;
        }
        (row.missing_since ? confirmed : first_missed).push_back(&row);
    }
    // Each file discarded under its turn: one a finalize is importing now is left to it.
    std::vector<bookdrop::IntakeTurn> judged;
    std::erase_if(confirmed, [&](const drops::BookdropFileRow* row) {
        auto turn = bookdrop::try_intake_turn(row->id);
        if (!turn) return true;
        judged.push_back(std::move(*turn));
        return false;
    });
    if (!listed_again.empty() || !first_missed.empty() || !confirmed.empty()) {
        co_await db.write([&](db::Connection& c) {
            drops::clear_missing(c, listed_again);
            for (const auto* row : first_missed) drops::note_missing(c, row->id);
            // A row changed since it was read (finalized, its review edited) is left as it is;
            // only a discard that took place counts.
            for (const auto* row : confirmed) {
                if (drops::update_status_if(c, row->id, BookdropFileStatus::PendingReview, row->updated_at,
                                            BookdropFileStatus::Discarded) > 0) {
                    ++counts.discarded;
                }
            }
        });
    }
    for (const auto* row : first_missed) {
        log::info(kTaskImplTarget,
                  "Bookdrop file missing from the listing and the store; it waits for review until a scan at least "
                  "15 minutes later finds it missing again",
                  {{"bookdrop_file_id", row->id}, {"key", *row->object_key}});
    }
    co_return counts;
}

}  // namespace folioark::service::tasks
