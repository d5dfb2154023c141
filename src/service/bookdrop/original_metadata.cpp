/*
 * Lays the metadata read out of a book file over a JSON object made from the file's name.
 * read_intake_object streams the object into a spool file, keeps the hash and entity tag of what
 * it copied, runs with_file_metadata on the copy as file work and then removes the copy. A failed
 * copy falls back to the name's JSON, while a failure of the file work is rethrown after the
 * removal. with_file_metadata overwrites member by member, so what the file leaves unsaid keeps
 * the name's value.
 */
#include "service/bookdrop/original_metadata.hpp"

#include "core/blob/stored_record.hpp"
#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "media/processor/media_processor.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/ingest/ingest.hpp"
#include "service/ingest/spool.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

namespace folioark::service::bookdrop {
namespace {

constexpr std::string_view kTarget = "folioark_service::bookdrop";

// The extension after the last dot, lower-cased; empty for none.
std::string lower_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // "Book.EPUB" gives "epub"; "Book", ".epub" and "Book." all give an empty text, and the caller
    // then reads nothing from the file.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return text::to_lower(name.substr(dot + 1));
}

void put_text(nlohmann::json& out, const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) out[key] = *value;
}

}  // namespace

std::string with_file_metadata(const std::string& from_name, const std::filesystem::path& local, std::string_view file_name) {
    // Parsing without exceptions turns malformed text into a discarded value, which is no object,
    // so the caller gets its text back unchanged.
    nlohmann::json out = nlohmann::json::parse(from_name, nullptr, false);
    if (!out.is_object()) return from_name;
    const std::string extension = lower_extension(file_name);
    if (extension.empty()) return from_name;
    const auto extracted = ingest::run_extraction(local, extension, file_name);
    if (!extracted) return from_name;
    const auto& m = extracted->metadata;
    // A reader that found no title of the file's own falls back to the name it read, which for
    // a spool copy is no title at all: the name's stem stays then.
    if (m.title && !m.title->empty() && m.title != media::processor::file_stem(local)) out["title"] = *m.title;
    put_text(out, "subtitle", m.subtitle);
    if (!m.authors.empty()) out["authors"] = m.authors;
    put_text(out, "publisher", m.publisher);
    put_text(out, "publishedDate", m.published_date);
    put_text(out, "language", m.language);
    put_text(out, "isbn13", m.isbn_13);
    put_text(out, "isbn10", m.isbn_10);
    put_text(out, "seriesName", m.series_name);
    if (m.series_number) out["seriesNumber"] = *m.series_number;
    if (m.page_count) out["pageCount"] = *m.page_count;
    // Texts out of a file may hold invalid UTF-8, on which a plain dump() would throw; the replace
    // handler writes U+FFFD instead.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

runtime::Task<IntakeRead> read_intake_object(std::string from_name, const core::blob::BlobStore& store, std::string key,
                                             std::uint64_t size, std::optional<std::string> e_tag,
                                             std::filesystem::path cache_root, std::string file_name,
                                             runtime::FileWorkFor requester) {
    IntakeRead read;
    if (cache_root.empty() || size == 0 || size > max_read_intake_bytes) {
        read.metadata = std::move(from_name);
        co_return read;
    }
    core::blob::StoredRecord listed;
    listed.key = key;
    listed.size = size;
    listed.e_tag = std::move(e_tag);
    std::optional<ingest::SpooledFile> spooled;
    std::exception_ptr failure;
    try {
        auto opening = store.get_stream(listed);
        auto object = co_await std::move(opening);
        read.e_tag = object.metadata.e_tag;
        auto spooling = ingest::spool_object_stream(object.stream, cache_root);
        spooled = co_await std::move(spooling);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const core::ApiError& e) {
            // Just this storage fault means that the object differs from its listing; other
            // failures leave the flag false.
            read.changed = e.storage_fault() == core::StorageFault::NotAsRecorded;
        } catch (...) {
        }
        log::warn(kTarget, "Could not read a bookdrop file's metadata; its review starts from its name",
                  {{"key", key}, {"error", core::error_text(failure)}});
        read.metadata = std::move(from_name);
        // The tag may already be set when the spooling fails, and it must not vouch for bytes that
        // were not read.
        read.e_tag.reset();
        co_return read;
    }
    read.sha256 = spooled->hash;
    // Captures by reference, which holds because this coroutine awaits the job before its locals
    // go.
    auto read_job = [&] { return with_file_metadata(from_name, spooled->path, file_name); };
    std::string out;
    try {
        out = co_await runtime::file_work(std::move(read_job), std::move(requester));
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success and failure alike. The failure is carried in an exception_ptr because a
    // catch block cannot co_await.
    co_await ingest::remove_spool_file(spooled->path);
    if (failure) std::rethrow_exception(failure);
    read.metadata = std::move(out);
    co_return read;
}

}  // namespace folioark::service::bookdrop
