#include "service/koreader/document_id.hpp"

#include "core/blob/document_samples.hpp"
#include "core/repository/book_file.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "service/content/content_resolver.hpp"
#include "service/content/streaming.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace folioark::service::koreader {

namespace {

namespace file_repo = core::repository::book_file;

constexpr std::string_view document_id_log_target = "folioark_api::koreader_sync";
constexpr std::int64_t backfill_batch = 200;

// Closes the descriptor on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The samples of a stored payload, read range by range, each read checked against the file's
// record: a store answering with another object (or another version) must not give its bytes
// to this file's id.
runtime::Task<std::string> partial_md5_of_object(const core::blob::BlobStore& store, const file_repo::BookFileRow& row) {
    auto sizing = content::object_size(store, row);
    const std::uint64_t size = co_await std::move(sizing);
    std::string samples;
    for (const std::uint64_t offset : core::blob::document_sample_offsets(size)) {
        const std::uint64_t end = std::min<std::uint64_t>(offset + core::blob::kDocumentSampleBytes, size);
        auto reading = content::read_book_file_range(store, row, offset, end);
        samples += co_await std::move(reading);
    }
    co_return crypto::to_hex(crypto::md5(samples));
}

}  // namespace

std::string partial_md5(std::uint64_t size, const ReadAt& read_at) {
    std::string samples;
    for (const std::uint64_t offset : core::blob::document_sample_offsets(size)) {
        samples += read_at(offset, core::blob::kDocumentSampleBytes);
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
        while (got < length) {
            const auto n = ::pread(file.fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::system_category(), "read " + path.string());
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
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
            co_return;
        }
        if (rows.empty()) break;
        for (const auto& row : rows) {
            after = row.id;
            std::optional<std::string> md5;
            std::string failure;
            try {
                if (!store) throw std::runtime_error("no object store");
                auto computing = partial_md5_of_object(*store, row);
                md5 = co_await std::move(computing);
            } catch (const std::exception& e) {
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
                    // The samples were read against the record as it was: a file rewritten since
                    // (another size, tag or hash) keeps no id of its old bytes.
                    std::optional<std::string_view> sampled;
                    const auto now = file_repo::find_by_id(c, id);
                    if (md5 && now && now->object_etag == row.object_etag && now->file_size_bytes == row.file_size_bytes &&
                        now->current_hash == row.current_hash) {
                        sampled = *md5;
                    }
                    file_repo::set_document_ids(c, id, sampled, name);
                });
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
