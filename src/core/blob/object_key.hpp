#pragma once
// Object keys: validation, conversion to store paths, the canonical key of a book file and the
// file-name forms the local caches derive from keys.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace folioark::core::blob {

// The normalised form of a key ("/a/b/" and "a/b" give "a/b"), or the reason it is invalid:
// an empty segment, a segment "." or "..", or a control character (0-31, 127).
struct KeyCheck {
    std::string path;
    std::optional<std::string> error;
};
KeyCheck normalise_key(std::string_view key);

// Why a client's `name` cannot name one stored object (one segment of its key), or none: empty
// (or blank), "." or "..", a "/" or "\\", a control character, or bytes that are not UTF-8.
std::optional<std::string_view> object_name_fault(std::string_view name);

// "books/{book}/{file}.{ext}", the extension lower-cased (Unicode rules) or "bin".
std::string object_key_for_book_file(std::int64_t book_id, std::int64_t book_file_id, std::string_view file_name);
// The payload a file row names: the key it recorded, else (a row of an older build) the key of
// its ids and file name.
std::string payload_key(const std::optional<std::string>& recorded, std::int64_t book_id, std::int64_t book_file_id,
                        std::string_view file_name);
// The same for any row with `object_key`, `book_id`, `id` and `file_name`.
template <class Row>
std::string payload_key_of(const Row& row) {
    return payload_key(row.object_key, row.book_id, row.id, row.file_name);
}
// The other way: "books/{book id}/{file id}.{ext}" -> (book id, file id), each id an optional
// sign and ASCII digits within 64 bits; the extension is not examined, and a version key of the
// file ("books/{book}/{file}.v{32 hex}.{ext}") gives the same ids. Nothing for any other key.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_object_key(std::string_view key);

// The kinds of object the server stores, each under one key layout. Payloads are recorded in
// their `book_file` row (its `object_key`, under the name object_key_for_book_file gives); every
// other kind is recorded in `stored_object`.
enum class ObjectKind {
    Payload,
    Cover,
    AudiobookCover,
    Thumbnail,
    AudiobookThumbnail,
    AuthorPhoto,
    AuthorThumbnail,
    Sidecar,
    SidecarCover,
    Bookdrop,
    Font,
    Icon,
};

// How the catalogue's rows name an object of a kind: what the orphan collection, the restore
// and the scans ask before they count it as the catalogue's.
enum class NamedBy {
    // A `book_file` row: the key it recorded, or (while it names no version) the key of its ids
    // and file name.
    FileRow,
    // A `stored_object` record, while a `book_file` row of the ids in its key stands.
    FileRecord,
    // A `stored_object` record, while the row of the book in its key records that picture (its
    // cover hash): only then is it served as the book's.
    BookPicture,
    // A `stored_object` record; under a name itself, its owner's for good.
    Record,
    // A `bookdrop_file` row (its object_key, else its file_path) together with the bytes it
    // recorded.
    IntakeRow,
};

// Which objects of a kind that nothing names the orphan collection removes.
enum class Collector {
    // Every one, once its grace has passed since it was written.
    Orphans,
    // Only versions no record serves: what lies under a name itself (an older build wrote it
    // there) stays its owner's.
    VersionsOnly,
    // Only what the server retired (a finalized intake file), and only those very bytes: what
    // is put there by other means is never the collection's.
    RetiredOnly,
};

struct ObjectLayout {
    ObjectKind kind;
    std::string_view name;
    // The key with {0} for the owner (a book, author, font or icon name, or an intake file's
    // name) and {1} for the second part (a file id, or the extension of a picture or font).
    std::string_view layout;
    // What the second part is for a sample key of the kind ("jpg", a file id), for tests and
    // docs; empty when the layout has none.
    std::string_view sample_second;
    // Pictures are kept as a JPEG and a WebP form of it, the latter under the same layout with
    // the extension "webp".
    bool has_webp_form;
    // Whether each object of the kind is written under a version key of its own (see
    // new_version_key). A payload is stored first under its name and each rewrite of it
    // (a metadata write-back) under a version key; an intake file is written once under a
    // name claimed for it alone.
    bool versioned;
    // The tables whose ids the key carries, the owner's first ("book", then "book_file" for
    // the second number); empty for a kind whose owner is its name.
    std::string_view id_table;
    std::string_view second_id_table;
    // The tables whose rows name it, as the docs list them.
    std::string_view naming_tables;
    NamedBy named_by;
    Collector collector;
    // How long an object of the kind that nothing names is kept after its write: the rows of a
    // write running in another process (an upload or import beside a `gc`) may not be there yet.
    std::chrono::seconds grace;
    // Whether it is written by multipart uploads, whose incomplete parts a bucket keeps.
    bool multipart;
};

// Every layout, in the order of ObjectKind.
std::span<const ObjectLayout> object_layouts();
const ObjectLayout& object_layout(ObjectKind kind);
// The first part of a layout's key, to its first "/" ("covers/"): where its objects are listed.
std::string_view layout_prefix(const ObjectLayout& layout);
// Each first part once, in the order of the layouts: the prefixes a walk of every kind lists.
std::span<const std::string_view> layout_prefixes();
// The kind whose fixed head ("covers/audiobook_" before "covers/") the key starts with, or
// nothing for a key of no kind.
const ObjectLayout* layout_of_key(std::string_view key);
// The key of `kind` for its two parts; a payload's is object_key_for_book_file's.
std::string layout_key(ObjectKind kind, std::string_view owner, std::string_view second = {});

// Keys name one object for good. An object of a versioned kind is never written over: each
// version goes under its record's name (the layout key, which older versions wrote in place)
// with a fresh random version before the extension: "covers/12.jpg" is recorded as, say,
// "covers/12.v0f3a…(32 hex digits).jpg". The record names the one version served; a new one is
// written and checked first, and only the transaction that records it switches readers to it.
std::string new_version_key(std::string_view name);
// What every version key of `name` begins with: the name before its extension and ".v".
std::string version_key_head(std::string_view name);
// How many bytes a version key adds to its name (".v" and the digits).
inline constexpr std::size_t version_mark_bytes = 34;
// The key an object recorded under `name` is written to: a fresh version key when the name is
// of a versioned kind, the name itself otherwise.
std::string key_for_new_object(std::string_view name);
// The other way: the record name of a version key, nothing for a key without a version (a
// picture an older version wrote under its name) and for every key of a kind that is not
// versioned (an intake file), whatever its shape.
std::optional<std::string> name_of_version_key(std::string_view key);
// The name the object under `key` is recorded by: its version's name, or the key itself.
std::string name_of_key(std::string_view key);

// Appends `input` with every character that is not a letter or digit (Unicode), "-" or "."
// replaced by "_"; one output character per input character.
void replace_unsafe_file_name_chars(std::string_view input, std::string& output);
// Keeps only letters and digits (Unicode) and "-".
std::string keep_alphanumeric_and_dash(std::string_view input);

}  // namespace folioark::core::blob
