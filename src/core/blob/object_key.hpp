#pragma once
// Object keys: validation, conversion to store paths, the canonical key of a book file and the
// file-name forms the local caches derive from keys.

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
};

// Every layout, in the order of ObjectKind.
std::span<const ObjectLayout> object_layouts();
const ObjectLayout& object_layout(ObjectKind kind);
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
