#include "service/covers/cover_sources.hpp"

#include "core/blob/object_cache.hpp"
#include "core/blob/object_key.hpp"
#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/library_path.hpp"
#include "media/cover/cover.hpp"
#include "media/cover/cover_extract.hpp"
#include "media/processor/media_error.hpp"
#include "platform/runtime/oneshot.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <variant>

namespace folioark::service::covers {

namespace {

namespace repo = core::repository;
using core::ApiError;

struct Extracted {
    std::optional<std::string> jpeg;
    std::exception_ptr error;
};

std::string local_copy_name(const repo::book_file::BookFileRow& file) {
    std::string extension = "bin";
    const auto dot = file.file_name.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 < file.file_name.size()) {
        extension = file.file_name.substr(dot + 1);
        for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string hash = file.current_hash ? file.current_hash->substr(0, 8) : "nohash";
    return fmt::format("{}-{}.{}", file.id, hash, extension);
}

// Runs on as a task of its own, so that a caller that stops waiting leaves it to finish.
runtime::Task<void> extract_and_send(std::string format, std::filesystem::path path,
                                     runtime::OneshotSender<Extracted> sender) {
    Extracted out;
    auto work = [&] { return media::cover::extract_cover_jpeg(format, path); };
    try {
        out.jpeg = co_await runtime::blocking(std::move(work));
    } catch (...) {
        out.error = std::current_exception();
    }
    sender.send(std::move(out));
}

}  // namespace

runtime::Task<std::optional<std::string>> extract_cover_jpeg_limited(std::string format, std::filesystem::path path,
                                                                      std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [sender, receiver] = runtime::oneshot<Extracted>();
    auto task = extract_and_send(std::move(format), std::move(path), std::move(sender));
    co_await runtime::spawn_here(std::move(task), "cover extraction");
    auto outcome = co_await (receiver.receive() || runtime::sleep_for(limit));
    if (outcome.index() == 1) {
        throw ApiError::internal(fmt::format("Cover extraction timed out after {} s",
                                             std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    auto extracted = std::get<0>(std::move(outcome));
    if (extracted.error) std::rethrow_exception(extracted.error);
    co_return std::move(extracted.jpeg);
}

runtime::Task<media::image::DecodedImage> regenerate_from_book_file(const core::db::Database& db,
                                                                    const core::blob::BlobStore& store,
                                                                    std::int64_t book_id) {
    struct Found {
        std::optional<repo::book::BookRow> book;
        std::optional<repo::book_file::BookFileRow> file;
        std::optional<repo::library_path::LibraryPathRow> root;
    };
    Found found;
    try {
        found = co_await db.read([book_id](core::db::Connection& c) {
            Found f;
            f.book = repo::book::find_by_id(c, book_id);
            if (!f.book) return f;
            for (auto& file : repo::book_file::find_by_book(c, book_id)) {
                if (file.is_book) {
                    f.file = std::move(file);
                    break;
                }
            }
            if (f.file) f.root = repo::library_path::find_by_id(c, f.book->library_path_id);
            return f;
        });
    } catch (const core::DatabaseError& e) {
        throw ApiError::database(e);
    }
    if (!found.book) throw ApiError::not_found(fmt::format("Book {} not found", book_id));
    if (!found.file) throw ApiError::not_found(fmt::format("No file found for book {}", book_id));
    if (!found.root) throw ApiError::not_found("Library path not found");

    // Payloads live in the object store; the readers need a real file, so they read the
    // content cache's copy.
    const auto& file = *found.file;
    const std::string key = file.object_key ? *file.object_key
                                            : core::blob::object_key_for_book_file(book_id, file.id, file.file_name);
    const auto local = co_await core::blob::cache_object_locally(store, key, local_copy_name(file));
    std::optional<std::string> jpeg;
    try {
        jpeg = co_await extract_cover_jpeg_limited(std::string(core::models::enums::text(file.book_type)), local);
    } catch (const media::processor::MediaError& e) {
        throw ApiError::internal(fmt::format("Cover extraction failed: {}", e.what()));
    }
    if (!jpeg) {
        throw ApiError::internal(fmt::format("Cover extraction failed: {}",
                                             media::processor::MediaError::parse("No cover found in file").what()));
    }
    try {
        auto decode = [&] {
            return media::image::decode(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()));
        };
        co_return co_await runtime::blocking(std::move(decode));
    } catch (const media::image::DecodeError& e) {
        throw ApiError::internal(fmt::format("Failed to decode extracted cover: {}", e.what()));
    }
}

runtime::Task<media::cover::Raster> render_custom_cover(const core::db::Database& db, std::int64_t book_id) {
    struct Texts {
        bool found = false;
        std::string title;
        std::vector<std::string> authors;
    };
    Texts texts;
    try {
        texts = co_await db.read([book_id](core::db::Connection& c) {
            Texts t;
            auto row = repo::book_metadata::find_by_book_id(c, book_id);
            if (!row) return t;
            t.found = true;
            t.title = row->title;
            for (auto& author : repo::book_metadata::find_authors(c, book_id)) {
                if (author.name) t.authors.push_back(std::move(*author.name));
            }
            return t;
        });
    } catch (const core::DatabaseError& e) {
        throw ApiError::database(e);
    }
    if (!texts.found) throw ApiError::not_found(fmt::format("No metadata found for book {}", book_id));
    const std::string title = texts.title.empty() ? "Unknown Title" : texts.title;
    std::string authors;
    for (const auto& name : texts.authors) authors += (authors.empty() ? "" : ", ") + name;
    if (authors.empty()) authors = "Unknown Author";
    auto draw = [&] { return media::cover::render_placeholder_cover(title, authors); };
    co_return co_await runtime::blocking(std::move(draw));
}

media::cover::Raster crop_to_square(const media::cover::Raster& image) {
    const std::uint32_t side = std::min(image.width, image.height);
    const std::size_t sample = image.depth == media::cover::Raster::Depth::U8    ? 1
                               : image.depth == media::cover::Raster::Depth::U16 ? 2
                                                                                 : 4;
    const std::size_t pixel = sample * image.channels;
    media::cover::Raster out{side, side, image.channels, image.depth, std::vector<std::uint8_t>(std::size_t{side} * side * pixel)};
    for (std::uint32_t y = 0; y < side; ++y) {
        std::memcpy(out.data.data() + std::size_t{y} * side * pixel, image.data.data() + std::size_t{y} * image.width * pixel,
                    std::size_t{side} * pixel);
    }
    return out;
}

}  // namespace folioark::service::covers
