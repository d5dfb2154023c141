/*
 * Turns a stored book into the file a Kobo device downloads and keeps it on local disk under a
 * digest of its inputs. plan_conversion picks the steps, artifact_file_name hashes them with the
 * settings and the file's record, and get_or_build_artifact looks that name up and builds on a
 * miss. The name and the request's plan must come from the same inputs, because the lookup goes by
 * name alone. A build checks the raw file, converts it in a scratch directory and publishes by
 * rename, all in its turn on a per-name lock from a process-wide map.
 */
#include "service/kobo/converted_cache.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/book_metadata.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/text/utf8.hpp"
#include "media/image/image_decoder.hpp"
#include "media/readers/comic_pages.hpp"
#include "media/zip/zip_archive.hpp"
#include "service/content/unreadable_file.hpp"
#include "service/kobo/conversion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace folioark::service::kobo::converted_cache {

namespace fs = std::filesystem;
using repository::book_file::BookFileRow;
using models::enums::BookFileType;

namespace {

std::string_view flag(bool value) { return value ? "true" : "false"; }

// Only the letters a to z change, so the result does not depend on the locale and the bytes of
// non-ASCII UTF-8 characters pass through.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The comic kind the converter is told: the file name's extension, taken from its last path
// component only, else the recorded archive type.
std::string declared_comic_kind(const BookFileRow& file) {
    std::string_view name = file.file_name;
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension: ".cbz" falls back to the archive type,
    // while "Vol.1.cbz" gives "CBZ".
    if (dot != std::string_view::npos && dot > 0 && name != "..") {
        const std::string_view ext = name.substr(dot + 1);
        if (text::is_valid_utf8(ext)) return ascii_upper(ext);
    }
    return file.archive_type ? ascii_upper(*file.archive_type) : std::string{};
}

// Opens for writing without creating or truncating, so a missing file stays missing and the
// content is untouched. Failures are ignored: the file is still usable with its old time.
void touch_modified(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The first entry is the access time, left as it is; the second is the modification time, set
    // to now.
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(fd, times);
    ::close(fd);
}

// Removes the scratch directory however the build ends.
struct ScratchDir {
    fs::path path;
    ~ScratchDir() {
        // An empty path means no directory was made yet, so there is nothing to remove.
        if (path.empty()) return;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string random_suffix() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string bytes = crypto::random_bytes(6);
    std::string out;
    // The modulo slightly favours the first eight characters (256 = 4 * 62 + 8). That is
    // acceptable here because the name only has to be free, and the caller draws again when it is
    // taken.
    for (unsigned char b : bytes) out += alphabet[b % alphabet.size()];
    return out;
}

}  // namespace

ConversionPlan plan_conversion(const BookFileRow& file, const models::KoboSettings& settings) {
    ConversionPlan plan;
    // Without a recorded size no limit can be tested, so the file gets no step at all.
    if (!file.file_size_kb) return plan;
    // Whole megabytes, truncated: a limit of 100 takes a file of 100.99 MiB.
    const std::uint64_t size_mb = *file.file_size_kb < 0 ? 0 : static_cast<std::uint64_t>(*file.file_size_kb) / 1024;
    if (file.book_type == BookFileType::Epub) {
        plan.do_kepub = settings.convert_to_kepub && !file.fixed_layout && size_mb <= settings.conversion_limit_in_mb;
    } else if (file.book_type == BookFileType::Cbx) {
        plan.do_cbx = settings.convert_cbx_to_epub && size_mb <= settings.conversion_limit_in_mb_for_cbx;
        // A comic reaches the KEPUB step only by way of the EPUB step, and its archive size must
        // then pass both limits: with 500 for comics and 100 for KEPUB, a 300 MiB comic becomes an
        // EPUB and stops there.
        plan.do_kepub = plan.do_cbx && settings.convert_to_kepub && size_mb <= settings.conversion_limit_in_mb;
    }
    return plan;
}

// Adding, reordering or relabelling a field changes the names of the files it covers, so their
// cached artifacts are built again. The converter's version and the settings go in whatever the
// plan is, so changing one also renames artifacts it had no part in.
std::string conversion_key(const BookFileRow& file, const models::KoboSettings& settings, std::string_view converter_version,
                           ConversionPlan plan) {
    std::string key = "v1";
    // The NUL before each label keeps neighbouring values apart: file 12 of book 3 starts the key
    // with "v1", NUL, "file_id=12", NUL, "book_id=3".
    const auto field = [&key](std::string_view label, std::string_view value) {
        key += '\0';
        key += label;
        key += value;
    };
    field("file_id=", std::to_string(file.id));
    field("book_id=", std::to_string(file.book_id));
    field("type=", models::enums::text(file.book_type));
    field("name=", file.file_name);
    field("archive=", file.archive_type.value_or(""));
    field("hash=", file.current_hash ? std::string_view(*file.current_hash) : std::string_view("nohash"));
    // A file with no hash yet is told apart by what else its record holds: the ids alone are
    // shared by the catalogues of other servers on the same cache directory.
    if (!file.current_hash) {
        field("key=", file.object_key.value_or(""));
        field("etag=", file.object_etag.value_or(""));
        field("size=", std::to_string(file.file_size_bytes.value_or(-1)));
    }
    field("kepubify=", converter_version);
    field("convert_to_kepub=", flag(settings.convert_to_kepub));
    field("conversion_limit_in_mb=", std::to_string(settings.conversion_limit_in_mb));
    field("force_enable_hyphenation=", flag(settings.force_enable_hyphenation));
    field("conversion_image_compression_percentage=", std::to_string(settings.conversion_image_compression_percentage));
    field("convert_cbx_to_epub=", flag(settings.convert_cbx_to_epub));
    field("conversion_limit_in_mb_for_cbx=", std::to_string(settings.conversion_limit_in_mb_for_cbx));
    // The steps also depend on the file's size and layout, which the key of a hashed file does not
    // otherwise hold, so the outcome itself is recorded.
    field("do_cbx=", flag(plan.do_cbx));
    field("do_kepub=", flag(plan.do_kepub));
    return key;
}

// The suffix is the same whatever the content, even for a comic archive kept raw after a failed
// conversion, so the format has to be told from the bytes, as kobo_mime_type does.
std::string artifact_file_name(const BookFileRow& file, const models::KoboSettings& settings,
                               std::string_view converter_version, ConversionPlan plan) {
    return fmt::format("{}-{}.kepub.epub", file.id,
                       crypto::to_hex(crypto::sha256(conversion_key(file, settings, converter_version, plan))));
}

runtime::Task<std::optional<fs::path>> cached_file_exists(fs::path path) {
    // The reference to path stays valid because the parameter lives in the coroutine frame, which
    // waits for the call to finish.
    auto check = [&path]() -> bool {
        std::error_code ec;
        if (!fs::exists(path, ec) || ec) return false;
        touch_modified(path);
        return true;
    };
    bool present = false;
    try {
        present = co_await runtime::blocking(std::move(check));
    } catch (...) {
        // A check that fails counts as a miss, so the caller goes on to build instead of failing
        // the download.
        present = false;
    }
    if (!present) co_return std::nullopt;
    co_return path;
}

runtime::Turn key_lock(const std::string& key) {
    static std::mutex guard;
    // Entries are never removed, so the map grows by one for each distinct key, and since it is
    // never deleted it stays usable during static destruction. The guard covers only the lookup;
    // waiting for the turn happens in the caller.
    static auto* locks = new std::unordered_map<std::string, runtime::Turn>();
    std::lock_guard lock(guard);
    return locks->try_emplace(key).first->second;
}

// A converter that fails on a good book leaves the book as it is for the device, but a file that
// is no archive at all would be frozen and handed out as those bytes: it is refused before any
// conversion, and nothing is cached for it.
void ensure_device_readable(const fs::path& raw_path, const BookFileRow& file) {
    try {
        if (file.book_type == models::enums::BookFileType::Cbx) {
            const auto kind = media::readers::comic_archive_kind(raw_path);
            // Other kinds are the converter's to refuse; what it cannot convert is frozen.
            if (kind == "cbz" || kind == "cb7" || kind == "cbr") (void)media::readers::list_pages(raw_path, kind);
        } else if (file.book_type == models::enums::BookFileType::Epub) {
            (void)media::zip::ZipArchive::open(raw_path);
        }
    } catch (const std::exception& e) {
        // Replaces the errors it recognises with the one naming the file; whatever it lets through
        // is rethrown unchanged.
        content::throw_if_unreadable(e, file.file_name);
        throw;
    }
}

runtime::Task<fs::path> build_kobo_artifact(const db::Database& db, const ArtifactRequest& request, fs::path work_dir) {
    const std::int64_t book_id = request.file.book_id;
    // artifact and label move together: artifact is the last good file and label its format. Each
    // successful step replaces artifact, and a failed one leaves it alone.
    fs::path artifact = request.raw_path;
    std::string label(models::enums::text(request.file.book_type));
    auto check = [&request] { ensure_device_readable(request.raw_path, request.file); };
    co_await runtime::file_work(std::move(check), runtime::FileWorkFor(request.client_gone, request.user));
    if (request.plan.do_cbx) {
        label = declared_comic_kind(request.file);
        auto read_names = [book_id](db::Connection& c) {
            const auto row = repository::book_metadata::find_by_book_id(c, book_id);
            std::string title = row && !row->title.empty() ? row->title : "Untitled";
            auto authors = repository::book_metadata::find_authors(c, book_id);
            // Authors without a name sort first as empty text and are skipped by the loop below,
            // so no name, "bob" and "Alice" give "Alice". Names equal but for ASCII case keep the
            // order of the query.
            std::stable_sort(authors.begin(), authors.end(), [](const auto& a, const auto& b) {
                return ascii_lower(a.name.value_or("")) < ascii_lower(b.name.value_or(""));
            });
            std::optional<std::string> author;
            for (const auto& a : authors) {
                if (a.name) {
                    author = *a.name;
                    break;
                }
            }
            return std::make_pair(std::move(title), std::move(author));
        };
        auto [title, author] = co_await db.read(std::move(read_names));
        auto convert = [&]() -> std::pair<std::optional<fs::path>, std::string> {
            // A failure comes back as text instead of an exception, so the code after the await
            // can log it and carry on with the raw file.
            try {
                return {conversion::convert_cbx_to_epub(request.raw_path, work_dir, label, title, author, request.quality), {}};
            } catch (const std::exception& e) {
                return {std::nullopt, e.what()};
            }
        };
        // Archive work on the file-work pool, decoding page after page in one place of the image
        // gate taken before its thread.
        auto [converted, error] =
            co_await media::image::decode_work(std::move(convert), runtime::FileWorkFor(request.client_gone, request.user));
        if (converted) {
            log::info(kTarget, "CBX→EPUB conversion successful", {{"book_id", book_id}});
            artifact = *converted;
            label = "EPUB";
        } else {
            log::warn(kTarget, "CBX→EPUB conversion failed, freezing the raw file as the artifact",
                      {{"book_id", book_id}, {"error", error}});
        }
    }
    // A comic gets here as "EPUB" once its first step has worked; one still labelled "CBZ" after a
    // failure is not given to the converter.
    if (request.plan.do_kepub && label == "EPUB") {
        const runtime::CallerKey child_for = request.user != 0 ? runtime::CallerKey::user(request.user) : runtime::CallerKey::server();
        // Held to the end of this block, so the place stays taken for the converter's whole run.
        // It is awaited before the blocking call, so queueing for it ties up no blocking thread.
        const runtime::ChildSlot slot = co_await runtime::take_child_slot(request.client_gone, child_for);
        auto convert = [&]() -> std::pair<std::optional<fs::path>, std::string> {
            try {
                return {conversion::run_kepubify(slot, artifact, work_dir, request.hyphenate, request.converter_timeout), {}};
            } catch (const runtime::GivenUp&) {
                // A stop is no failed conversion: nothing is frozen for it.
                throw;
            } catch (const std::exception& e) {
                return {std::nullopt, e.what()};
            }
        };
        auto [converted, error] = co_await runtime::blocking(std::move(convert));
        if (converted) {
            log::info(kTarget, "EPUB→KEPUB conversion successful", {{"book_id", book_id}});
            artifact = *converted;
        } else {
            log::warn(kTarget, "EPUB→KEPUB conversion failed, freezing the EPUB as the artifact",
                      {{"book_id", book_id}, {"error", error}});
        }
    }
    // This may be the raw file itself or a file inside work_dir, so the caller must copy it, not
    // move it, and do so before the directory is removed.
    co_return artifact;
}

std::string kobo_mime_type(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "application/epub+zip";
    unsigned char head[256];
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got < 0) return "application/epub+zip";
    const auto n = static_cast<std::size_t>(got);
    const auto begins = [&](std::initializer_list<unsigned char> magic) {
        // The length test comes first, so bytes of head that the read did not fill are never
        // compared.
        return n >= magic.size() && std::equal(magic.begin(), magic.end(), head);
    };
    if (begins({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return "application/x-cb7";
    if (begins({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return "application/vnd.comicbook-rar";
    // An empty, short or unrecognised file is also reported as an EPUB.
    if (n < 4 || !begins({0x50, 0x4B, 0x03, 0x04})) return "application/epub+zip";
    if (n >= 30) {
        const std::size_t name_length = head[26] | (head[27] << 8);
        const std::size_t extra_length = head[28] | (head[29] << 8);
        constexpr std::string_view epub = "application/epub+zip";
        // A ZIP local header takes 30 bytes, with the little-endian name and extra lengths at 26
        // and 28. The 8-byte name, the extra field and the 20-byte type follow, hence 58 plus the
        // extra length. With 256 bytes read, an extra field over 198 bytes fails this test and the
        // file counts as a comic.
        if (name_length == 8 && n >= 58 + extra_length &&
            std::string_view(reinterpret_cast<const char*>(head) + 30, 8) == "mimetype" &&
            std::string_view(reinterpret_cast<const char*>(head) + 38 + extra_length, epub.size()) == epub) {
            return std::string(epub);
        }
    }
    return "application/vnd.comicbook+zip";
}

runtime::Task<fs::path> get_or_build_artifact(const db::Database& db, const fs::path& cache_root,
                                              const ArtifactRequest& request, std::string artifact_name) {
    const fs::path artifacts = cache_root / "conversions" / "artifacts";
    const fs::path target = artifacts / artifact_name;
    if (auto hit = co_await cached_file_exists(target)) co_return *hit;

    auto lock = key_lock(artifact_name);
    // Each download of a file not yet built queues here behind the one that builds it.
    log::debug(kTarget, "Taking the turn of the artifact's build", {{"artifact", artifact_name}});
    auto permit = co_await lock.take();
    // Looks again once the turn has come: whoever held it before may have published the file
    // meanwhile, and those waiting then return it without a second build.
    if (auto hit = co_await cached_file_exists(target)) co_return *hit;

    // Declared after permit and so destroyed before it: the scratch directory is gone before the
    // next waiter gets its turn, also when the build throws.
    ScratchDir scratch;
    auto prepare = [&]() -> fs::path {
        std::error_code ec;
        fs::create_directories(artifacts, ec);
        if (ec) {
            throw ApiError::cache(
                fmt::format("Failed to create converted-artifact dir {}: {}", artifacts.string(), ec.message()), ec.value());
        }
        for (int attempt = 0;; ++attempt) {
            const fs::path dir = artifacts / (".tmp" + random_suffix());
            if (fs::create_directory(dir, ec)) return dir;
            // A name already taken gives false without an error and leads to another draw, up to
            // nine tries in all; a real error ends the loop at once.
            if (ec || attempt >= 8) {
                throw ApiError::cache(fmt::format("Failed to create conversion scratch dir in {}: {}", artifacts.string(),
                                                  ec ? ec.message() : "name already taken"),
                                      ec.value());
            }
        }
    };
    scratch.path = co_await runtime::blocking(std::move(prepare));

    const fs::path built = co_await build_kobo_artifact(db, request, scratch.path);

    auto publish = [&]() {
        // Staged beside the target so that the rename stays within one file system and is atomic:
        // a reader sees the whole artifact or none. The copy also leaves the source in place,
        // which matters when built is the raw file.
        const fs::path staging = artifacts / fmt::format(".{}.tmp", crypto::uuid_v4());
        std::error_code ec;
        fs::copy_file(built, staging, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            throw ApiError::cache(fmt::format("Failed to stage converted artifact {}: {}", staging.string(), ec.message()),
                                  ec.value());
        }
        fs::rename(staging, target, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(staging, ignored);
            throw ApiError::cache(fmt::format("Failed to publish converted artifact {}: {}", target.string(), ec.message()),
                                  ec.value());
        }
    };
    co_await runtime::blocking(std::move(publish));
    co_return target;
}

}  // namespace folioark::service::kobo::converted_cache
