#include "service/tasks/bookdrop_scan.hpp"

#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "service/bookdrop/original_metadata.hpp"
#include "platform/json/writer.hpp"

#include <fmt/format.h>

#include <cctype>
#include <unordered_set>
#include <vector>

namespace folioark::service::tasks {

namespace {

using models::enums::BookdropFileStatus;

struct Listed {
    std::string key;
    std::uint64_t size = 0;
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

runtime::Task<BookdropScanCounts> scan_bookdrop(const db::Database& db, const blob::BlobStore& store,
                                                std::filesystem::path cache_root, runtime::FileWorkFor requester) {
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
        listed.push_back({item->location, item->size});
    }

    std::unordered_set<std::string> known;
    try {
        auto keys = co_await db.read([](db::Connection& c) { return repository::bookdrop_file::list_object_keys(c); });
        known.insert(keys.begin(), keys.end());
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
        std::string metadata;
    };
    std::vector<Candidate> candidates;
    for (const auto& object : listed) {
        if (known.contains(object.key)) continue;
        const auto slash = object.key.rfind('/');
        std::string name = slash == std::string::npos ? object.key : object.key.substr(slash + 1);
        auto metadata = bookdrop_original_metadata(name);
        if (!metadata) {
            ++counts.skipped;
            continue;
        }
        auto reading =
            bookdrop::with_object_metadata(std::move(*metadata), store, object.key, object.size, cache_root, name, requester);
        std::string read = co_await std::move(reading);
        candidates.push_back({&object, std::move(name), std::move(read)});
    }
    co_await db.write([&](db::Connection& c) {
        for (const auto& candidate : candidates) {
            const Listed& object = *candidate.object;
            try {
                repository::bookdrop_file::create(c, object.key, candidate.name, static_cast<std::int64_t>(object.size),
                                                  candidate.metadata, object.key);
                ++counts.new_files;
            } catch (const std::exception&) {
                ++counts.skipped;  // a racing scan registered it first, or the insert failed
            }
        }
    });

    std::vector<repository::bookdrop_file::BookdropFileRow> waiting;
    try {
        waiting = co_await db.read([](db::Connection& c) {
            return repository::bookdrop_file::find_by_status(c, BookdropFileStatus::PendingReview);
        });
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    co_await db.write([&](db::Connection& c) {
        for (const auto& row : waiting) {
            if (!row.object_key || present.contains(*row.object_key)) continue;
            try {
                repository::bookdrop_file::update_status(c, row.id, BookdropFileStatus::Discarded);
            } catch (const std::exception&) {
            }
            ++counts.discarded;
        }
    });
    co_return counts;
}

}  // namespace folioark::service::tasks
