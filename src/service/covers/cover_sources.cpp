#include "service/covers/cover_sources.hpp"

#include "core/blob/object_cache.hpp"
#include "service/content/content_resolver.hpp"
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
#include "service/covers/cover_download.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/shares.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <variant>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace folioark::service::covers {

namespace {

namespace repo = core::repository;
using core::ApiError;

// The extraction runs in a child process, so that a crafted file that keeps a reader busy (or
// blocked) for ever costs a process that is killed at the limit, not a thread of the blocking
// pool. The child is this same program started afresh (a fork alone would inherit the image
// library's worker pool without its threads, and wait on it for ever). It answers on
// descriptor 3: one tag byte, then the JPEG bytes, or the reader's error kind and text.
enum class Answer : char { Cover = 'C', NoCover = 'N', MediaFailure = 'M', OtherFailure = 'X' };

// An answer larger than any cover the encoder can make is a broken child.
constexpr std::size_t kMaxAnswerBytes = 256u << 20;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string> read_answer(std::string answer) {
    if (answer.empty()) throw ApiError::internal("Cover extraction process ended without an answer");
    const auto tag = static_cast<Answer>(answer.front());
    switch (tag) {
    case Answer::Cover:
        return answer.substr(1);
    case Answer::NoCover:
        return std::nullopt;
    case Answer::MediaFailure:
        if (answer.size() >= 2) {
            const int kind = answer[1] - '0';
            if (kind >= 0 && kind <= static_cast<int>(media::processor::MediaErrorKind::Corrupt))
                throw media::processor::MediaError(static_cast<media::processor::MediaErrorKind>(kind), answer.substr(2));
        }
        break;
    case Answer::OtherFailure:
        throw ApiError::internal(fmt::format("Cover extraction failed: {}", answer.substr(1)));
    }
    throw ApiError::internal("Cover extraction process gave an unreadable answer");
}

constexpr int kAnswerFd = 3;

// Closes a descriptor the parent still owns.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

runtime::Task<std::optional<std::string>> extract_cover_jpeg_limited(std::string format, std::filesystem::path path,
                                                                      runtime::CancellationToken gone,
                                                                      std::chrono::milliseconds limit, runtime::CallerKey caller) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Held until the child is reaped, below.
    const runtime::ChildSlot slot = co_await runtime::take_child_slot(std::move(gone), std::move(caller));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw ApiError::internal(fmt::format("Cover extraction could not start: {}", std::strerror(errno)));
    Fd read_end{ends[0]};
    Fd write_end{ends[1]};
    // The program's own file, as the kernel knows it: still there if it was replaced on disk.
    char self[4096];
    const auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) throw ApiError::internal("Cover extraction could not start: the program's path is unknown");
    self[length] = '\0';
    const std::string flag(kCoverExtractionChildFlag);
    const std::string path_text = path.string();
    char* argv[] = {self, const_cast<char*>(flag.c_str()), format.data(), const_cast<char*>(path_text.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, kAnswerFd);
    // A group of its own, which a stop kills (runtime::stop_children).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (runtime::children_stopped()) throw runtime::FileWorkBusy("The server is stopping");
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        throw ApiError::internal(fmt::format("Cover extraction could not start: {}", std::strerror(spawned)));
    runtime::child_started(child);
    ::close(write_end.fd);
    write_end.fd = -1;

    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::posix::stream_descriptor pipe(executor, read_end.fd);
    read_end.fd = -1;  // the stream owns it now
    std::string answer;
    bool whole = false;
    auto read_all = [&]() -> runtime::Task<void> {
        auto buffer = boost::asio::dynamic_buffer(answer, kMaxAnswerBytes);
        auto [error, size] =
            co_await boost::asio::async_read(pipe, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
        // The child's end closing is the one normal end of its answer.
        whole = error == boost::asio::error::eof;
    };
    auto reading = read_all();
    const auto outcome = co_await (std::move(reading) || runtime::sleep_for(limit));
    const bool timed_out = outcome.index() == 1;
    // Past the limit, or after an answer cut short, the child may still be working (or blocked
    // writing); once it has ended this is a no-op, and it is not reaped before.
    ::kill(-child, SIGKILL);
    runtime::child_reaped(child);
    auto reap = [child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    };
    co_await runtime::blocking(std::move(reap));
    if (timed_out) {
        throw ApiError::internal(fmt::format("Cover extraction timed out after {} s",
                                             std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    if (!whole) throw ApiError::internal("Cover extraction process gave an unreadable answer");
    co_return read_answer(std::move(answer));
}

bool is_cover_extraction_child(int argc, char** argv) {
    return argc == 4 && argv[1] == kCoverExtractionChildFlag;
}

int run_cover_extraction_child(int argc, char** argv) {
    if (!is_cover_extraction_child(argc, argv)) return 2;
    // A child left behind by a server that died must not go on parsing.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;
    std::string answer;
    try {
        auto jpeg = media::cover::extract_cover_jpeg(argv[2], argv[3]);
        answer = jpeg ? static_cast<char>(Answer::Cover) + std::move(*jpeg) : std::string(1, static_cast<char>(Answer::NoCover));
    } catch (const media::processor::MediaError& e) {
        answer = std::string{static_cast<char>(Answer::MediaFailure), static_cast<char>('0' + static_cast<int>(e.kind()))} +
                 e.message();
    } catch (const std::exception& e) {
        answer = static_cast<char>(Answer::OtherFailure) + std::string(e.what());
    }
    write_all(kAnswerFd, answer);
    ::close(kAnswerFd);
    return 0;
}

runtime::Task<media::image::DecodedImage> regenerate_from_book_file(const core::db::Database& db,
                                                                    const core::blob::BlobStore& store,
                                                                    std::int64_t book_id, runtime::FileWorkFor requester) {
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
    const auto local = co_await content::resolve_local_file(store, file);
    std::optional<std::string> jpeg;
    try {
        const runtime::CallerKey child_for =
            requester.user != 0 ? runtime::CallerKey::user(requester.user) : runtime::CallerKey::server();
        jpeg = co_await extract_cover_jpeg_limited(std::string(core::models::enums::text(file.book_type)), local,
                                                   requester.gone, kExtractionTimeLimit, child_for);
    } catch (const media::processor::MediaError& e) {
        throw ApiError::unprocessable(fmt::format("Cover extraction failed: {}", e.what()));
    }
    // A file without a readable cover is the book's state, not a server fault.
    if (!jpeg) {
        throw ApiError::unprocessable(fmt::format("Cover extraction failed: {}",
                                                  media::processor::MediaError::parse("No cover found in file").what()));
    }
    try {
        // Sized on its way in as an uploaded cover is: it is stored the same way.
        auto decoding = media::image::decode_async(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()),
            cover_decode_limits(), std::move(requester));
        co_return co_await std::move(decoding);
    } catch (const media::image::DecodeError& e) {
        throw ApiError::unprocessable(fmt::format("Failed to decode extracted cover: {}", e.what()));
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
