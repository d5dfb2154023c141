#pragma once
// The closed sets of values kept as text in the database and in JSON. Each enum lists its
// texts in declaration order (json_enum_texts), which gives the JSON reader and writer
// (platform/json) and parameter binding; enum_type_name names it in messages, and
// stored_enum_name marks the ones the row decoder of core/db reads from a column.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::core::models::enums {

#define FOLIOARK_ENUM_TEXTS(Enum, ...)                                                               \
    constexpr auto json_enum_texts(Enum) { return std::to_array<std::string_view>({__VA_ARGS__}); } \
    constexpr std::string_view enum_type_name(Enum) { return #Enum; }                             \
    /* A text node of a JSON document tree. */                                                     \
    void to_json(nlohmann::json& node, Enum value);
#define FOLIOARK_STORED_ENUM(Enum) \
    constexpr std::string_view stored_enum_name(Enum) { return #Enum; }

enum class TaskType {
    RefreshLibraryMetadata,
    CleanupDeletedBooks,
    SyncLibraryFiles,
    BookdropPeriodicScanning,
    CleanupTempMetadata,
    RefreshMetadataManual,
    ClearPdfCache,
    UpdateBookRecommendations,
    OrphanGc,
};
FOLIOARK_ENUM_TEXTS(TaskType, "REFRESH_LIBRARY_METADATA", "CLEANUP_DELETED_BOOKS", "SYNC_LIBRARY_FILES",
                    "BOOKDROP_PERIODIC_SCANNING", "CLEANUP_TEMP_METADATA", "REFRESH_METADATA_MANUAL", "CLEAR_PDF_CACHE",
                    "UPDATE_BOOK_RECOMMENDATIONS", "ORPHAN_GC")
FOLIOARK_STORED_ENUM(TaskType)

enum class TaskStatus { Accepted, InProgress, Cancelled, Completed, Failed };
FOLIOARK_ENUM_TEXTS(TaskStatus, "ACCEPTED", "IN_PROGRESS", "CANCELLED", "COMPLETED", "FAILED")
FOLIOARK_STORED_ENUM(TaskStatus)

enum class ReadStatus { Unread, Reading, ReReading, Read, PartiallyRead, Paused, WontRead, Abandoned, Unset };
FOLIOARK_ENUM_TEXTS(ReadStatus, "UNREAD", "READING", "RE_READING", "READ", "PARTIALLY_READ", "PAUSED", "WONT_READ",
                    "ABANDONED", "UNSET")
FOLIOARK_STORED_ENUM(ReadStatus)

enum class BookFileType { Pdf, Epub, Cbx, Fb2, Mobi, Azw3, Azw, Audiobook };
FOLIOARK_ENUM_TEXTS(BookFileType, "PDF", "EPUB", "CBX", "FB2", "MOBI", "AZW3", "AZW", "AUDIOBOOK")
FOLIOARK_STORED_ENUM(BookFileType)

enum class MetadataSource { Embedded, Sidecar, PreferSidecar, PreferEmbedded, None };
FOLIOARK_ENUM_TEXTS(MetadataSource, "EMBEDDED", "SIDECAR", "PREFER_SIDECAR", "PREFER_EMBEDDED", "NONE")
FOLIOARK_STORED_ENUM(MetadataSource)

enum class EmailProviderType { Smtp, FastmailApi };
FOLIOARK_ENUM_TEXTS(EmailProviderType, "SMTP", "FASTMAIL_API")
FOLIOARK_STORED_ENUM(EmailProviderType)

enum class BookdropFileStatus { PendingReview, Finalized, Discarded };
FOLIOARK_ENUM_TEXTS(BookdropFileStatus, "PENDING_REVIEW", "FINALIZED", "DISCARDED")
FOLIOARK_STORED_ENUM(BookdropFileStatus)

enum class ProvisioningMethod { Local, Oidc, Remote };
FOLIOARK_ENUM_TEXTS(ProvisioningMethod, "LOCAL", "OIDC", "REMOTE")
FOLIOARK_STORED_ENUM(ProvisioningMethod)

enum class LibraryOrganizationMode { BookPerFolder, AutoDetect, Flat, None };
FOLIOARK_ENUM_TEXTS(LibraryOrganizationMode, "BOOK_PER_FOLDER", "AUTO_DETECT", "FLAT", "NONE")
FOLIOARK_STORED_ENUM(LibraryOrganizationMode)

enum class MetadataFetchTaskStatus { InProgress, Completed, Error, Cancelled };
FOLIOARK_ENUM_TEXTS(MetadataFetchTaskStatus, "IN_PROGRESS", "COMPLETED", "ERROR", "CANCELLED")
FOLIOARK_STORED_ENUM(MetadataFetchTaskStatus)

enum class FetchedMetadataProposalStatus { Fetched, Accepted, Rejected };
FOLIOARK_ENUM_TEXTS(FetchedMetadataProposalStatus, "FETCHED", "ACCEPTED", "REJECTED")
FOLIOARK_STORED_ENUM(FetchedMetadataProposalStatus)

// Online metadata sources; their texts are provider names in mixed case. No column holds one.
enum class MetadataProvider { Amazon, GoodReads, Google, Hardcover, Comicvine, Douban, Lubimyczytac, Ranobedb, Audible };
FOLIOARK_ENUM_TEXTS(MetadataProvider, "Amazon", "GoodReads", "Google", "Hardcover", "Comicvine", "Douban", "Lubimyczytac",
                    "Ranobedb", "Audible")

// How fetched metadata replaces stored values; the merge itself decides what each means.
enum class MetadataReplaceMode { ReplaceAll, ReplaceMissing, ReplaceWhenProvided };
FOLIOARK_ENUM_TEXTS(MetadataReplaceMode, "REPLACE_ALL", "REPLACE_MISSING", "REPLACE_WHEN_PROVIDED")

#undef FOLIOARK_ENUM_TEXTS
#undef FOLIOARK_STORED_ENUM

// The text form, as stored, sent in JSON and shown in messages.
template <class E>
constexpr std::string_view text(E value) {
    return json_enum_texts(E{})[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match of a text form.
template <class E>
constexpr std::optional<E> try_from_str(std::string_view s) {
    constexpr auto texts = json_enum_texts(E{});
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == s) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Throws std::invalid_argument "unknown {Enum} variant: {text}" (the text unquoted, as given).
template <class E>
E from_str(std::string_view s) {
    if (auto v = try_from_str<E>(s)) return *v;
    throw std::invalid_argument("unknown " + std::string(enum_type_name(E{})) + " variant: " + std::string(s));
}

// The book format of a file extension (without the dot), compared after full lower-casing;
// none for an extension that names no book format, the empty one included.
std::optional<BookFileType> book_type_for_extension(std::string_view extension);

// The extension by which a file's format is known, as it stands in the name: the text after
// the last dot, except that a gzip-compressed FB2 ("x.fb2.gz", any letter case) is known by its
// "fb2", since the FB2 reader unpacks it. Empty when the name has none (no dot, a leading dot
// only, ".."). Every road in (upload, bookdrop, import) decides a file's format by it.
std::string_view format_extension(std::string_view file_name);

}  // namespace folioark::core::models::enums
