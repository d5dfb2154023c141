/*
 * Reads and writes short texts by key through the Unrecorded calls, with no StoredRecord to hold
 * an answer to. read_mark_at_path is the exception: it goes to the backend directly, so it takes
 * its own permit, bounds the size and maps backend errors itself.
 */
#include "core/blob/store_marks.hpp"

#include <fmt/format.h>

namespace folioark::core::blob {

Task<std::string> read_mark(const BlobStore& store, std::string key, std::uint64_t limit) {
    co_return co_await Unrecorded::get_bytes(store, std::move(key), limit);
}

Task<void> put_mark(const BlobStore& store, std::string key, std::string text) {
    co_await Unrecorded::put_bytes(store, std::move(key), std::move(text), std::string("text/plain"));
}

Task<bool> put_mark_if_absent(const BlobStore& store, std::string key, std::string text) {
    const auto written = co_await Unrecorded::put_bytes_if_absent(store, std::move(key), std::move(text), std::string("text/plain"));
    co_return written.has_value();
}

Task<std::optional<std::string>> read_mark_at_path(const BlobStore& store, std::string path, std::uint64_t limit) {
    auto permit = co_await acquire_permit(store);
    std::optional<std::string> text;
    try {
        ReadOptions whole;
        whole.read_whole = true;
        auto reading = store.store->get(path, whole);
        auto read = co_await std::move(reading);
        // Set before the first piece, so an empty object gives an empty string, not nothing.
        text.emplace();
        while (auto piece = co_await read.body->next()) {
            text->append(*piece);
            // Checked after the append: a mark of exactly limit bytes passes, and text may
            // overshoot by one piece before the throw.
            if (text->size() > limit) {
                throw ApiError::storage(fmt::format("{}: the mark is longer than {} bytes", path, limit))
                    .with_storage_fault(StorageFault::Failed);
            }
        }
    } catch (const BackendError& e) {
        if (!e.not_found()) throw map_store_error(path, e);
        text.reset();
    }
    co_return text;
}

}  // namespace folioark::core::blob
