#pragma once
// The files Kobo devices download, kept on local disk under "conversions/artifacts" in the
// cache root. Each is named after a digest of everything that decides its content (the
// book file and its hash, the converter's version, the settings, the steps applied), so a
// changed input simply gives a new name; old files are left to the cache's sweep.
//
// A failed conversion is cached too: its artifact is the last good input (the comic archive,
// or the plain EPUB), so a broken book is not converted again on every download.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/models/kobo_settings.hpp"
#include "core/repository/book_file.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/turn.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::kobo::converted_cache {

inline constexpr std::string_view kTarget = "folioark_api::kobo::supplementary";

struct ConversionPlan {
    bool do_cbx = false;
    bool do_kepub = false;
    bool converts() const { return do_cbx || do_kepub; }
};

// Which steps the file goes through for a device, by its type, size and the settings.
ConversionPlan plan_conversion(const repository::book_file::BookFileRow& file, const models::KoboSettings& settings);

// The text whose SHA-256 names the artifact ("v1" and fifteen NUL-led fields).
std::string conversion_key(const repository::book_file::BookFileRow& file, const models::KoboSettings& settings,
                           std::string_view converter_version, ConversionPlan plan);
// "{file id}-{sha256 hex of the key}.kepub.epub".
std::string artifact_file_name(const repository::book_file::BookFileRow& file, const models::KoboSettings& settings,
                               std::string_view converter_version, ConversionPlan plan);

// The path when something exists there (its modification time then set to now, so the sweep
// counts it as used); nothing otherwise. Never fails.
runtime::Task<std::optional<std::filesystem::path>> cached_file_exists(std::filesystem::path path);

// One asynchronous mutex per key for the life of the process.
runtime::Turn key_lock(const std::string& key);

// Everything the artifact builder needs besides the files.
struct ArtifactRequest {
    std::filesystem::path raw_path;  // local copy of the stored file
    repository::book_file::BookFileRow file;
    ConversionPlan plan;
    bool hyphenate = false;
    std::uint32_t quality = 85;
    // The converter's time limit (tests shorten it).
    std::chrono::milliseconds converter_timeout = std::chrono::seconds(300);
    // The client the artifact is built for: once it is gone, no converter is started for it
    // (runtime::Cancelled).
    runtime::CancellationToken client_gone;
    // The user it is built for, whose share of the file-work pool it takes (0: the server's).
    std::int64_t user = 0;
};

// Throws 400 "Could not read {file name}: …" when the local copy does not open as the format
// a device is handed it in: an EPUB that is no ZIP archive, a comic archive without readable
// pages (random bytes, half a download). A device would otherwise receive those bytes as the
// book, converted or not. Other types pass. Blocking.
void ensure_device_readable(const std::filesystem::path& raw_path, const repository::book_file::BookFileRow& file);

// The file to publish for the request, built in `work_dir`: the converted file, or the last
// good input when a step failed (logged as a warning). Fails only on database errors.
runtime::Task<std::filesystem::path> build_kobo_artifact(const db::Database& db, const ArtifactRequest& request,
                                                         std::filesystem::path work_dir);

// The content type a device is sent a file under, from its first bytes: 7z, RAR, an EPUB
// (a ZIP whose first entry is "mimetype" holding "application/epub+zip"), another ZIP; EPUB
// when the file cannot be read. Blocking, never fails.
std::string kobo_mime_type(const std::filesystem::path& path);

// The artifact path under `cache_root`, built under the key's lock when it is not there yet.
runtime::Task<std::filesystem::path> get_or_build_artifact(const db::Database& db, const std::filesystem::path& cache_root,
                                                           const ArtifactRequest& request, std::string artifact_name);

}  // namespace folioark::service::kobo::converted_cache
