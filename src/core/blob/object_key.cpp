/*
 * Checks object keys and names, builds the keys objects are stored under, and reads ids, kinds and
 * record names back out of them. One constexpr table, kLayouts, drives the kind-specific part:
 * layout_key fills in its patterns, layout_of_key matches a key against their fixed heads, and the
 * versioned flag found there decides whether a key gets a version mark and whether one is
 * recognised in it. new_version_key and name_of_version_key work as a pair, so a change to the
 * mark has to be made in both. Apart from a version's random digits, results depend on the
 * arguments and constant tables alone.
 */
#include "core/blob/object_key.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/text/utf8.hpp"


#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <vector>

namespace folioark::core::blob {
namespace {

// An optional sign, then one or more ASCII digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so the most negative value fits.
    std::string signed_text = (negative ? "-" : "") + std::string(text);
    // std::from_chars takes a leading minus but no plus, which is why the sign was stripped and
    // only a minus put back: "+12" arrives as "12". A number past the range, such as
    // 9223372036854775808, sets ec and gives nothing.
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

// ASCII is settled without asking ICU. Beyond it, letter numbers and other numbers count as digits
// too, so "²" is kept where a plain decimal-digit test would drop it.
bool is_letter_or_digit(UChar32 c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Calls fn(code point or -1 for an invalid byte, the bytes it spans) for each character.
template <typename F>
void for_each_char(std::string_view s, F fn) {
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        // The macro moves i past the sequence it read, malformed or not, so the loop ends on any
        // input; start keeps the place where the sequence began, for the slice handed to fn.
        U8_NEXT(p, i, n, c);
        fn(c, s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
}

}  // namespace

KeyCheck normalise_key(std::string_view key) {
    KeyCheck out;
    // One slash is taken off each end, not a run of them: "//a" becomes "/a", whose first segment
    // is empty and is refused below. In the same way "a//" fails on its last segment.
    if (!key.empty() && key.front() == '/') key.remove_prefix(1);
    if (!key.empty() && key.back() == '/') key.remove_suffix(1);
    // An empty key and "/" come back with an empty path and no error, so a caller that needs a
    // real object has to test the path as well.
    if (key.empty()) return out;
    std::size_t pos = 0;
    for (;;) {
        auto slash = key.find('/', pos);
        auto segment = key.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (segment.empty()) {
            out.error = "empty path segment";
            return out;
        }
        if (segment == "." || segment == "..") {
            out.error = fmt::format("path segment '{}' is not allowed", segment);
            return out;
        }
        // The bytes are read as unsigned so that those of multi-byte UTF-8 characters (128 and up)
        // do not turn negative and fall under the c < 32 test.
        for (unsigned char c : segment) {
            if (c < 32 || c == 127) {
                out.error = fmt::format("control character {:#04x} in path segment", static_cast<unsigned>(c));
                return out;
            }
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    out.path = std::string(key);
    return out;
}

std::optional<std::string_view> object_name_fault(std::string_view name) {
    if (!text::is_valid_utf8(name)) return "the name is not valid UTF-8";
    // This is the position of the first character that is not blank; npos means there is none,
    // which covers both "" and a name such as " \t".
    const auto blank = name.find_first_not_of(" \t\r\n\f\v");
    if (name.empty() || blank == std::string_view::npos) return "the name is empty";
    if (name == "." || name == "..") return "\".\" and \"..\" name no file";
    if (name.find_first_of("/\\") != std::string_view::npos) return "the name holds a path separator";
    for (const unsigned char c : name)
        if (c < 32 || c == 127) return "the name holds a control character";
    return std::nullopt;
}

// The file name supplies nothing but the extension; the ids make the key. With ids 3 and 12,
// "in/My.Book.EPUB" is cut to "My.Book.EPUB" and gives "books/3/12.epub".
std::string object_key_for_book_file(std::int64_t book_id, std::int64_t book_file_id, std::string_view file_name) {
    std::string_view name = file_name;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    std::string ext = "bin";
    if (!name.empty() && name != "." && name != "..") {
        auto dot = name.rfind('.');
        // A dot in first place marks a hidden name rather than an extension, so ".epub" gives
        // "bin". "book." gets there too: its extension is empty and the default stays.
        if (dot != std::string_view::npos && dot != 0) {
            auto raw = name.substr(dot + 1);
            if (text::is_valid_utf8(raw)) {
                std::string lowered;
                // The root locale keeps the result the same on every host: under a Turkish default
                // locale "I" would lower to a dotless "ı" and the same file would get another key.
                icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())))
                    .toLower(icu::Locale::getRoot())
                    .toUTF8String(lowered);
                if (!lowered.empty()) ext = lowered;
            }
        }
    }
    return fmt::format("books/{}/{}.{}", book_id, book_file_id, ext);
}

namespace {

using std::chrono_literals::operator""h;
constexpr std::chrono::seconds kDay = 24h;

// The object kinds, declared once: the collection, the restore, the scans and the bookdrop
// take their prefixes, owners and rules from here.
constexpr ObjectLayout kLayouts[] = {
    {ObjectKind::Payload, "payload", "books/{0}/{1}", "12.epub", false, true, "book", "book_file", "book_file",
     NamedBy::FileRow, Collector::Orphans, kDay, true},
    {ObjectKind::Cover, "cover", "covers/{0}.{1}", "jpg", true, true, "book", "", "stored_object, book",
     NamedBy::BookPicture, Collector::Orphans, kDay, false},
    {ObjectKind::AudiobookCover, "audiobook cover", "covers/audiobook_{0}.{1}", "jpg", true, true, "book", "",
     "stored_object, book", NamedBy::BookPicture, Collector::Orphans, kDay, false},
    {ObjectKind::Thumbnail, "thumbnail", "thumbnails/{0}.{1}", "jpg", true, true, "book", "", "stored_object, book",
     NamedBy::BookPicture, Collector::Orphans, kDay, false},
    {ObjectKind::AudiobookThumbnail, "audiobook thumbnail", "thumbnails/audiobook_{0}.{1}", "jpg", true, true, "book",
     "", "stored_object, book", NamedBy::BookPicture, Collector::Orphans, kDay, false},
    {ObjectKind::AuthorPhoto, "author photo", "authors/{0}.{1}", "jpg", true, true, "author", "",
     "stored_object, author", NamedBy::Record, Collector::VersionsOnly, kDay, false},
    {ObjectKind::AuthorThumbnail, "author thumbnail", "authors/{0}_thumb.{1}", "jpg", true, true, "author", "",
     "stored_object, author", NamedBy::Record, Collector::VersionsOnly, kDay, false},
    {ObjectKind::Sidecar, "sidecar", "sidecars/{0}/{1}.metadata.json", "12", false, true, "book", "book_file",
     "stored_object, book_file", NamedBy::FileRecord, Collector::Orphans, kDay, false},
    {ObjectKind::SidecarCover, "sidecar cover", "sidecars/{0}/{1}.cover.jpg", "12", false, true, "book", "book_file",
     "stored_object, book_file", NamedBy::FileRecord, Collector::Orphans, kDay, false},
    {ObjectKind::Bookdrop, "bookdrop file", "bookdrop/{0}", "", false, false, "", "", "bookdrop_file",
     NamedBy::IntakeRow, Collector::RetiredOnly, kDay, true},
    {ObjectKind::Font, "font", "fonts/{0}.{1}", "ttf", false, true, "custom_font", "", "stored_object, custom_font",
     NamedBy::Record, Collector::VersionsOnly, kDay, false},
    {ObjectKind::Icon, "icon", "icons/svg/{0}.svg", "", false, true, "", "", "stored_object", NamedBy::Record,
     Collector::VersionsOnly, kDay, false},
};

// The slash is kept: "covers/{0}.{1}" gives "covers/". For a layout without a slash, npos + 1
// wraps to 0 and the prefix is empty.
constexpr std::string_view prefix_of(std::string_view layout) { return layout.substr(0, layout.find('/') + 1); }

// Each layout's first part once, in table order.
constexpr auto kPrefixes = [] {
    // The array has room for the case that no two layouts share a prefix; n says how many entries
    // are filled. The twelve layouts give eight, since covers, thumbnails, authors and sidecars
    // have two kinds each.
    std::array<std::string_view, std::size(kLayouts)> all{};
    std::size_t n = 0;
    for (const auto& layout : kLayouts) {
        const auto prefix = prefix_of(layout.layout);
        bool seen = false;
        for (std::size_t i = 0; i < n; ++i) seen = seen || all[i] == prefix;
        if (!seen) all[n++] = prefix;
    }
    return std::pair{all, n};
}();

}  // namespace

std::span<const ObjectLayout> object_layouts() { return kLayouts; }

// The enum value is the index into the table, so kLayouts must list its rows in the order of
// ObjectKind. A kind inserted in one place alone would shift every later lookup to the wrong
// layout.
const ObjectLayout& object_layout(ObjectKind kind) { return kLayouts[static_cast<std::size_t>(kind)]; }

std::string_view layout_prefix(const ObjectLayout& layout) { return prefix_of(layout.layout); }

std::span<const std::string_view> layout_prefixes() {
    // Only the filled entries are handed out, without the empty tail of the array. The data has
    // static storage, so the span stays valid after the call.
    return std::span<const std::string_view>(kPrefixes.first.data(), kPrefixes.second);
}

std::string payload_key(const std::optional<std::string>& recorded, std::int64_t book_id, std::int64_t book_file_id,
                        std::string_view file_name) {
    // The recorded key comes first because it may be a version key with random digits, which
    // cannot be worked out again from the ids and the file name.
    return recorded ? *recorded : object_key_for_book_file(book_id, book_file_id, file_name);
}

std::string layout_key(ObjectKind kind, std::string_view owner, std::string_view second) {
    // The pattern is picked at run time, hence fmt::runtime. A layout without {1}, such as the
    // icon's, ignores the second argument. For a payload, second must hold the file id and the
    // extension together ("12.epub").
    return fmt::format(fmt::runtime(object_layout(kind).layout), owner, second);
}

namespace {

// Two hex digits come from one random byte, so new_version_key draws half this many bytes.
constexpr std::size_t kVersionDigits = 32;

// Where a name's extension starts (its last dot after the last slash), or its end.
std::size_t extension_start(std::string_view name) {
    const auto slash = name.rfind('/');
    const auto dot = name.rfind('.');
    // The last test also works without a slash: npos + 1 is 0, so a name that begins with its only
    // dot has no extension. A dot in an earlier segment, as in "a.b/c", does not count either.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) || dot == slash + 1) {
        return name.size();
    }
    return dot;
}

}  // namespace

// The longest fixed head wins: "covers/audiobook_7.jpg" matches "covers/" (7 bytes) and
// "covers/audiobook_" (17), and the second is returned. Equal heads keep the earlier row, so an
// author thumbnail is reported as AuthorPhoto and a sidecar cover as Sidecar. Those pairs share
// their versioned flag and collector, which callers may rely on, but not their name or layout.
const ObjectLayout* layout_of_key(std::string_view key) {
    const ObjectLayout* kind = nullptr;
    std::size_t matched = 0;
    for (const auto& layout : kLayouts) {
        const std::string_view head = layout.layout.substr(0, layout.layout.find('{'));
        if (key.starts_with(head) && head.size() > matched) {
            kind = &layout;
            matched = head.size();
        }
    }
    return kind;
}

// Each call draws new digits, so the result has to be kept for the write and the record alike. The
// mark goes before the last dot only: "sidecars/3/12.metadata.json" becomes
// "sidecars/3/12.metadata.v….json".
std::string new_version_key(std::string_view name) {
    const auto at = extension_start(name);
    return fmt::format("{}.v{}{}", name.substr(0, at), crypto::to_hex(crypto::random_bytes(kVersionDigits / 2)),
                       name.substr(at));
}

// The extension is not part of the head, so "covers/12.jpg" and "covers/12.webp" share
// "covers/12.v"; a listing by it finds versions of both forms.
std::string version_key_head(std::string_view name) { return fmt::format("{}.v", name.substr(0, extension_start(name))); }

std::string key_for_new_object(std::string_view name) {
    const ObjectLayout* kind = layout_of_key(name);
    if (kind && kind->versioned) return new_version_key(name);
    return std::string(name);
}

std::optional<std::string> name_of_version_key(std::string_view key) {
    // Only the server makes version keys, and only for the kinds it versions: an intake file
    // whose name has the shape of one (a client may name a drop "Same.v0123….epub") is its own
    // object, never a version of another's record. A payload's key is the server's alone (its
    // ids and an extension, which holds no dot), so no file name gives it that shape.
    const ObjectLayout* kind = layout_of_key(key);
    if (!kind || !kind->versioned) return std::nullopt;
    const auto at = extension_start(key);
    const std::string_view head = key.substr(0, at);
    constexpr std::size_t mark = version_mark_bytes;
    static_assert(mark == kVersionDigits + 2, "\".v\" and the digits");
    // At least one byte must stand before the mark; this also keeps the subtraction in the next
    // line from wrapping.
    if (head.size() <= mark) return std::nullopt;
    const std::string_view version = head.substr(head.size() - mark);
    if (!version.starts_with(".v")) return std::nullopt;
    // Upper-case digits do not count, so a key holding them is taken as a plain name.
    for (const char c : version.substr(2)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    const std::string_view base = head.substr(0, head.size() - mark);
    // A mark straight after a slash, as in "covers/.v….jpg", leaves no name to be a version of.
    if (base.empty() || base.back() == '/') return std::nullopt;
    return fmt::format("{}{}", base, key.substr(at));
}

std::string name_of_key(std::string_view key) { return name_of_version_key(key).value_or(std::string(key)); }

// The output is appended to and not cleared, so a caller can put text in front. "a b/é.txt" adds
// "a_b_é.txt"; a malformed sequence becomes one "_".
void replace_unsafe_file_name_chars(std::string_view input, std::string& output) {
    for_each_char(input, [&](UChar32 c, std::string_view bytes) {
        if (c == '-' || c == '.' || (c >= 0 && is_letter_or_digit(c))) {
            output.append(bytes);
        } else {
            output += '_';
        }
    });
}

// Dots go as well, so "v1.2-b" gives "v12-b". Different inputs can end up equal, and the result
// may be empty.
std::string keep_alphanumeric_and_dash(std::string_view input) {
    std::string out;
    for_each_char(input, [&](UChar32 c, std::string_view bytes) {
        if (c == '-' || (c >= 0 && is_letter_or_digit(c))) out.append(bytes);
    });
    return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> parse_object_key(std::string_view key) {
    constexpr std::string_view prefix = "books/";
    if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
    key.remove_prefix(prefix.size());
    auto slash = key.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto book_part = key.substr(0, slash);
    auto file_part = key.substr(slash + 1);
    if (file_part.find('/') != std::string_view::npos) return std::nullopt;
    auto book_id = parse_id(book_part);
    // The id ends at the first dot, not the last: that is how "books/3/12.v….epub" still gives 12.
    // With no dot, the whole part is taken.
    auto file_id = parse_id(file_part.substr(0, file_part.find('.')));
    if (!book_id || !file_id) return std::nullopt;
    return std::pair{*book_id, *file_id};
}

}  // namespace folioark::core::blob
