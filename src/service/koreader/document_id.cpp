/*
 * Computes the sampled MD5 of a book file, from a local file or from the object store, and fills
 * it in for catalogued files that lack it. partial_md5 takes its bytes through a callback, which
 * partial_md5_of_file supplies with positioned reads; partial_md5_of_object walks the same offsets
 * with awaited range requests. The two loops must stay identical, or one book would get different
 * ids depending on where it was read. fill_missing_document_ids goes through the rows in batches
 * and treats failures row by row, so that one bad payload does not stop the rest.
 */
#include "service/koreader/document_id.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/book_file.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "service/content/content_resolver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace folioark::service::koreader {

namespace {

namespace file_repo = core::repository::book_file;

constexpr std::string_view document_id_log_target = "folioark_api::koreader_sync";
// Both the length of a sample and the base of the offsets, so changing it changes the ids of all
// but empty files.
constexpr std::size_t sample_bytes = 1024;
constexpr std::int64_t backfill_batch = 200;

// Closes the descriptor on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The range's bytes, held to the payload's record: an answer of another length or tag is
// refused, and no more than the range is kept.
runtime::Task<std::string> object_range(const core::blob::BlobStore& store, const core::blob::StoredRecord& record,
                                        std::uint64_t start, std::uint64_t end) {
    auto getting = store.get_range(record, start, end);
    auto object = co_await std::move(getting);
    std::string bytes;
    while (auto piece = co_await object.stream.next()) {
        // The buffer never grows past the range, so the unsigned subtraction cannot wrap. The
        // check comes before the append, which keeps an oversized answer from filling memory.
        if (piece->size() > end - start - bytes.size()) {
            throw core::ApiError::storage(fmt::format("{}: the store answered a range with more bytes than asked for", record.key))
                .with_storage_fault(core::StorageFault::Failed);
        }
        bytes += *piece;
    }
    co_return bytes;
}

// The samples of a stored payload, read range by range.
runtime::Task<std::string> partial_md5_of_object(const core::blob::BlobStore& store, core::blob::StoredRecord record) {
    std::string samples;
    const std::uint64_t size = record.size;
    // The first round, k = -1, stands for offset 0, which the shift cannot produce. The last, k =
    // 10, starts at 1 GiB, so at most twelve samples are held.
    for (int k = -1; k <= 10; ++k) {
        const std::uint64_t offset = k < 0 ? 0 : std::uint64_t{sample_bytes} << (2 * k);
        if (offset >= size) break;
        // The end is clamped to the recorded size, since the store is asked for an exact range;
        // partial_md5 asks for a full sample and leaves the shortening to its callback.
        auto reading = object_range(store, record, offset, std::min<std::uint64_t>(offset + sample_bytes, size));
        samples += co_await std::move(reading);
    }
    co_return crypto::to_hex(crypto::md5(samples));
}

}  // namespace

// For 5,000 bytes the offsets are 0, 1024 and 4096; the last sample has 904 bytes, and 16384 is
// past the end. The MD5 then covers 2,952 bytes. With size 0 no sample is read and the result is
// the MD5 of empty input.
std::string partial_md5(std::uint64_t size, const ReadAt& read_at) {
    std::string samples;
    for (int k = -1; k <= 10; ++k) {
        const std::uint64_t offset = k < 0 ? 0 : std::uint64_t{sample_bytes} << (2 * k);
        if (offset >= size) break;
        samples += read_at(offset, sample_bytes);
    }
    return crypto::to_hex(crypto::md5(samples));
}

std::string partial_md5_of_file(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw std::system_error(errno, std::system_category(), "open " + path.string());
    const auto size = std::filesystem::file_size(path);
    return partial_md5(size, [&](std::uint64_t offset, std::size_t length) {
        std::string out(length, '\0');
        std::size_t got = 0;
        // One pread may return less than was asked, so it is repeated until the sample is full or
        // the file ends. An interrupted call is simply tried again.
        while (got < length) {
            const auto n = ::pread(file.fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::system_category(), "read " + path.string());
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Cuts off the zero bytes that were never overwritten; left in, they would change the MD5
        // of a file that ends inside a sample.
        out.resize(got);
        return out;
    });
}

std::optional<std::string> try_partial_md5_of_file(const std::filesystem::path& path) {
    try {
        return partial_md5_of_file(path);
    } catch (const std::exception& e) {
        log::warn(document_id_log_target, "Failed to compute the KOReader document id (non-fatal)",
                  {{"path", path.string()}, {"error", std::string(e.what())}});
        return std::nullopt;
    }
}

runtime::Task<void> fill_missing_document_ids(core::db::Database db, core::blob::BlobStoreHandle store) {
    std::int64_t after = 0;
    std::int64_t filled = 0;
    std::int64_t failed = 0;
    while (true) {
        std::vector<file_repo::BookFileRow> rows;
        try {
            rows = co_await db.read(
                [after](core::db::Connection& c) { return file_repo::find_without_partial_md5(c, after, backfill_batch); });
        } catch (const std::exception& e) {
            log::warn(document_id_log_target, "Failed to list book files without a KOReader document id",
                      {{"error", std::string(e.what())}});
            // Without a list there is nothing to go on with, so a failed query ends the run,
            // without the closing summary.
            co_return;
        }
        if (rows.empty()) break;
        for (const auto& row : rows) {
            // Moves on before the row is tried, so the next query starts after it even if it
            // fails. Otherwise a batch of failing rows could be fetched again and again.
            after = row.id;
            std::optional<std::string> md5;
            std::string failure;
            try {
                // A missing store takes the same path as an unreadable payload: the row is logged,
                // and its file name is still written below.
                if (!store) throw std::runtime_error("no object store");
                auto recording = content::payload_record(*store, row);
                auto computing = partial_md5_of_object(*store, co_await std::move(recording));
                md5 = co_await std::move(computing);
            } catch (const std::exception& e) {
                // Only the message is kept here, because a coroutine cannot await inside a catch
                // handler and the write below has to run in either case.
                failure = e.what();
            }
            if (!md5) {
                ++failed;
                log::warn(document_id_log_target, "Failed to compute the KOReader document id (non-fatal)",
                          {{"book_file_id", row.id}, {"error", failure}});
            }
            try {
                const std::int64_t id = row.id;
                const std::string name = row.file_name;
                co_await db.write([&](core::db::Connection& c) {
                    // Stays empty when the samples could not be read, so the file name is passed
                    // on without a sampled id. The view points into `md5`, which outlives the
                    // write.
                    std::optional<std::string_view> sampled;
                    if (md5) sampled = *md5;
                    file_repo::set_document_ids(c, id, sampled, name);
                });
                // Reached only when the write did not throw, so `filled` counts ids that were
                // computed and written.
                if (md5) ++filled;
            } catch (const std::exception& e) {
                log::warn(document_id_log_target, "Failed to store the KOReader document id (non-fatal)",
                          {{"book_file_id", row.id}, {"error", std::string(e.what())}});
            }
        }
    }
    if (filled > 0 || failed > 0) {
        log::info(document_id_log_target, "KOReader document ids filled in",
                  {{"filled", filled}, {"failed", failed}});
    }
}

}  // namespace folioark::service::koreader
