#pragma once
// What listing a stored file's pages gave, kept per stored version of the file: the readers ask
// for a comic's page list or a PDF's page count on every page turn, and listing a hostile
// archive's 200,000 entries only to refuse it costs most of a second of file work each time.
// A refusal of the file (too many pages, past its read's budget) is kept as well; a failure
// that may not happen again (the store, the disk, the client leaving) is not. A file that is
// rewritten gets a new version, so nothing kept goes stale; the oldest entries make way once
// the kept lists pass a bound of bytes.

#include "api/readers/reader_files.hpp"
#include "core/budget/work_budget.hpp"
#include "core/repository/book_file.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace folioark::api::readers {

// The stored version of a book file, as a key: its row, object and what identifies the
// object's bytes. Nothing when the row names nothing that tells one version from another.
std::optional<std::string> stored_version(const core::repository::book_file::BookFileRow& file);

template <class T>
class PageListCache {
public:
    using Value = std::shared_ptr<const T>;
    // A listing kept: its value, or the refusal it ended with.
    struct Kept {
        Value value;
        std::exception_ptr refusal;
        // The value, or the refusal thrown again.
        Value get() const {
            if (refusal) std::rethrow_exception(refusal);
            return value;
        }
    };

    explicit PageListCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    std::optional<Kept> find(const std::string& version) {
        std::lock_guard guard(mutex_);
        auto found = index_.find(version);
        if (found == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, found->second);
        return found->second->kept;
    }

    // Keeps `kept` for `version`, costing `bytes`; an entry larger than the whole bound is not kept.
    void keep(const std::string& version, Kept kept, std::size_t bytes) {
        bytes += version.size() + sizeof(Entry);
        if (bytes > max_bytes_) return;
        std::lock_guard guard(mutex_);
        if (auto found = index_.find(version); found != index_.end()) drop(found->second);
        order_.push_front({version, std::move(kept), bytes});
        index_.emplace(version, order_.begin());
        held_ += bytes;
        while (held_ > max_bytes_) drop(std::prev(order_.end()));
    }

    std::size_t size() const {
        std::lock_guard guard(mutex_);
        return order_.size();
    }

private:
    struct Entry {
        std::string version;
        Kept kept;
        std::size_t bytes;
    };
    void drop(typename std::list<Entry>::iterator at) {
        held_ -= at->bytes;
        index_.erase(at->version);
        order_.erase(at);
    }

    mutable std::mutex mutex_;
    std::size_t max_bytes_;
    std::size_t held_ = 0;
    std::list<Entry> order_;  // the most recently used first
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

// The server's kept comic page lists (entry names in reading order) and PDF page counts.
PageListCache<std::vector<std::string>>& comic_page_lists();
PageListCache<std::uint32_t>& pdf_page_counts();

// Bytes a kept page list costs.
std::size_t page_list_bytes(const std::vector<std::string>& pages);
inline std::size_t page_list_bytes(std::uint32_t) { return sizeof(std::uint32_t); }

template <class T>
runtime::Task<std::shared_ptr<const T>> replay_kept(typename PageListCache<T>::Kept kept) {
    co_return kept.get();
}

// The listing of the stored file's `version` that `list` makes, run as a reader's file work
// (as_file_work) unless it is kept. What it gives is kept, and so is a refusal of the file as
// too large: past its read's budget, or a `TooLarge`.
template <class Error, class TooLarge, class T, class List>
runtime::Task<std::shared_ptr<const T>> kept_listing(PageListCache<T>& cache, std::optional<std::string> version,
                                                     List list, std::string_view failure, std::string_view file_name,
                                                     runtime::FileWorkFor requester) {
    if (version) {
        if (auto kept = cache.find(*version)) {
            auto replaying = replay_kept<T>(std::move(*kept));
            co_return co_await reader_job<Error>(std::move(replaying), failure, file_name);
        }
    }
    auto job = [&cache, &version, &list]() -> std::shared_ptr<const T> {
        // A request that queued behind another one's listing of the same version finds it here.
        if (version) {
            if (auto kept = cache.find(*version)) return kept->get();
        }
        try {
            auto value = std::make_shared<const T>(list());
            if (version) cache.keep(*version, {value, nullptr}, page_list_bytes(*value));
            return value;
        } catch (const std::exception& e) {
            const bool too_large = dynamic_cast<const core::budget::BudgetExceeded*>(&e) || dynamic_cast<const TooLarge*>(&e);
            if (version && too_large) cache.keep(*version, {nullptr, std::current_exception()}, 0);
            throw;
        }
    };
    co_return co_await as_file_work<Error>(std::move(job), failure, file_name, std::move(requester));
}

}  // namespace folioark::api::readers
