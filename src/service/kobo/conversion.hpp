#pragma once
// Preparing books for Kobo devices: the global conversion settings, comic archives turned
// into plain EPUB 3 packages (one page document per comic page, each page re-encoded as
// JPEG), and the outside EPUB-to-KEPUB converter program.
//
// The converter is outside code run on our files, so it runs as a child process with an
// argument vector (no shell), standard input from /dev/null, a minimal environment (none of
// the server's secrets), only absolute paths as arguments and a time limit.

#include "service/core_names.hpp"

#include "core/budget/work_budget.hpp"
#include "core/db/database.hpp"
#include "core/models/kobo_settings.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shares.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::kobo::conversion {

inline constexpr std::string_view kTarget = "folioark_api::kobo::conversion";
// The largest comic page read from an archive.
inline constexpr std::uint64_t kMaxImageEntryBytes = 52'428'800;
// The most pages one converted comic may have.
inline constexpr std::size_t kMaxPages = 10'000;
inline constexpr std::string_view kDefaultConverterPath = "/usr/local/bin/kepubify";
inline constexpr std::chrono::seconds kConverterTimeout{300};

// A failed conversion step; what() is the whole message.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings of category "kobo_conversion"; a database error goes up to the caller.
runtime::Task<models::KoboSettings> load_settings(const db::Database& db);
// The same, with the defaults whenever the settings cannot be read.
runtime::Task<models::KoboSettings> load_settings_or_defaults(const db::Database& db);

// Whether an archive entry name is a comic page.
bool is_image_entry(std::string_view name);

// The name of page i's image ("page_0001.jpg") in the converted package.
std::string page_image_name(std::size_t page);

// One image name per page; an empty name is a page without a picture. `uid` is the package's
// identifier (a UUID), the same in the OPF and the NCX.
std::string build_opf(std::string_view title, const std::optional<std::string>& author,
                      const std::vector<std::string>& image_names, std::string_view uid);
std::string build_ncx(std::string_view title, std::size_t pages, std::string_view uid);
std::string build_nav(std::size_t pages);
// Page `page` (from 1), showing `image_name`.
std::string build_page(std::size_t page, std::string_view image_name);
// The page standing for a comic page whose picture could not be decoded.
std::string build_unconverted_page(std::size_t page, std::string_view entry_name);

// One comic page's picture as the JPEG a device is given, at `quality` (capped at 100). Its
// decode and its encode (a pass over its blocks) are charged to the comic's budget: past the
// steps left the comic costs too much (BudgetExceeded). A picture that cannot be decoded or
// encoded is a ConversionError. Blocking.
std::string reencode_page(std::string_view data, std::uint32_t quality, core::budget::WorkBudget& comic_budget);

// Blocking. Writes "converted.epub" into `work_dir` and returns its path. `declared_kind`
// ("CBZ", "CBR", "CB7") counts only when the file's own kind cannot be told. A page whose
// picture cannot be decoded is kept as a page that says so (logged as a warning).
// Pages are read and re-encoded one at a time, each JPEG kept under `work_dir` until the
// package is written, so memory holds one page whatever the comic's length. What the archive
// inflates counts against its budget (media::cbx_archive::InflateBudget), and a comic has at
// most kMaxPages pages.
// Throws ConversionError for an archive that cannot be read, holds no pictures, or goes past
// those bounds.
std::filesystem::path convert_cbx_to_epub(const std::filesystem::path& source, const std::filesystem::path& work_dir,
                                          std::string_view declared_kind, std::string_view title,
                                          const std::optional<std::string>& author, std::uint32_t quality);

// KEPUBIFY_PATH when set, else the default path; ConversionError when no file is there.
std::filesystem::path converter_path();

// Runs the converter with "--version" and gives the first line of its output, trimmed;
// nothing when it cannot be run, fails or prints nothing, or has not answered within `timeout`
// (a converter answers it at once; the syncs that need the answer wait for it). Blocking.
inline constexpr std::chrono::seconds kVersionProbeTimeout{5};
std::optional<std::string> probe_converter_version(const runtime::ChildSlot& slot, const std::filesystem::path& converter,
                                                   std::chrono::seconds timeout = kVersionProbeTimeout);
// The installed converter's version text ("unknown" when it runs but names none), or nothing
// when no converter is installed. Probed on the blocking pool, one probe at a time; a converter
// once found is kept for the life of the process (named "unknown" when its probe failed or
// timed out), while a missing one is looked for again on every call (one stat), so a converter
// installed after start is taken up by the next sync or download.
runtime::Task<std::optional<std::string>> installed_converter();
// The installed converter's version text; "unknown" when there is none.
runtime::Task<std::string> converter_version();
// The settings as they act on a device: without a converter no book becomes a KEPUB, so KEPUB
// conversion counts as off. Every place that tells a device a format, or picks the file it is
// sent, goes through this, so the format announced is the format served.
models::KoboSettings as_served(models::KoboSettings settings, bool converter_installed);
// The same, looking for the converter first.
runtime::Task<models::KoboSettings> effective_settings(models::KoboSettings settings);

// Outcome of one run of an outside program.
struct ProcessOutcome {
    int exit_code = -1;  // -1 after a signal or the time limit
    bool timed_out = false;
    std::string out;
    std::string err;
};
// Blocking. posix_spawn of `program` with exactly `args`, stdin /dev/null, the minimal
// environment, both outputs captured (each up to a bound), in a process group of its own;
// killed after `timeout`, with whatever it started, and reaped before it returns. The caller
// holds a place of the child process pool for the run. ConversionError when it cannot be
// started; runtime::FileWorkBusy ("The server is stopping") once the server stops, which kills
// it (runtime::stop_children).
ProcessOutcome run_program(const runtime::ChildSlot& slot, const std::filesystem::path& program,
                           const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// Converts `input` (an EPUB) into "kepub_out" under `work_dir`; the path of the KEPUB.
// Throws ConversionError. Blocking.
std::filesystem::path run_kepubify(const runtime::ChildSlot& slot, const std::filesystem::path& input,
                                   const std::filesystem::path& work_dir, bool hyphenate,
                                   std::chrono::milliseconds timeout = kConverterTimeout);

}  // namespace folioark::service::kobo::conversion
