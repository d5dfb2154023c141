// Naming of content-cache entries, the choice of "the book's file", and resolving a local copy
// on the local store.

#include "service/content/content_resolver.hpp"
#include "service/content/streaming.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/runtime.hpp"

#include "core/blob/object_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace folioark::service::content {
namespace {

namespace fs = std::filesystem;
using models::enums::BookFileType;

// Builds a row of book 3 with just the columns these tests vary; size and object tag are set by
// the tests that need them. An absent hash and an empty one are different inputs here: the first
// puts "nohash" into the entry name, the second leaves that part blank.
BookFileRow file(std::int64_t id, std::string name, std::optional<std::string> hash = std::nullopt, bool is_book = true,
                 BookFileType type = BookFileType::Epub) {
    BookFileRow row;
    row.id = id;
    row.book_id = 3;
    row.file_name = std::move(name);
    row.current_hash = std::move(hash);
    row.is_book = is_book;
    row.book_type = type;
    return row;
}

TEST(CacheFileName, NamesOfEntries) {
    struct Case {
        const char* why;
        BookFileRow row;
        const char* name;
    };
    // Non-ASCII text is spelled as UTF-8 bytes. The hash of nine two-byte characters is 18 bytes
    // and must come out as eight characters, 16 bytes; a cut at eight bytes would keep only four
    // of them. In a new row, a hex escape followed by a letter from a to f would swallow that
    // letter, so split the literal there.
    const Case cases[] = {
        {"hash cut to 8 characters, extension lower-cased", file(42, "Dune.EPUB", "9f86d081884c7d659a2f"), "42-9f86d081.epub"},
        {"no hash, no extension", file(7, "notes"), "7-nohash.bin"},
        {"leading dot only", file(7, ".hidden"), "7-nohash.bin"},
        {"last extension", file(7, "a.tar.gz"), "7-nohash.gz"},
        {"name ending in a dot", file(7, "odd."), "7-nohash."},
        {"two dots", file(7, ".."), "7-nohash.bin"},
        {"short hash kept whole", file(7, "x.pdf", "ab"), "7-ab.pdf"},
        {"empty hash", file(7, "x.pdf", ""), "7-.pdf"},
        {"hash counted in characters", file(7, "x.pdf", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
         "7-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.pdf"},
        {"extension lower-cased beyond ASCII", file(7, "x.\xC3\x89PUB"), "7-nohash.\xC3\xA9pub"},
        {"extension not UTF-8", file(7, "x.\xFF"), "7-nohash.bin"},
        {"folders ignored", file(7, "dir.v2/readme"), "7-nohash.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_file_name(c.row), c.name) << c.why;
}

TEST(ChooseBookFile, MainFileFormatsAndRefusals) {
    // The PDF that is not a main file stands before the one that is, so an answer of 3, 5 or 6
    // tells which rule picked it. Each call makes a new vector.
    auto files = [] {
        return std::vector<BookFileRow>{file(3, "x.pdf", {}, false, BookFileType::Pdf), file(5, "y.epub"),
                                        file(6, "z.pdf", {}, true, BookFileType::Pdf)};
    };
    // Without a format the first row marked is_book wins, so row 3 is passed over.
    EXPECT_EQ(choose_book_file(files(), std::nullopt).id, 5);
    // With no main file at all the first row is taken instead of refusing.
    EXPECT_EQ(choose_book_file({file(3, "a", {}, false), file(4, "b", {}, false)}, std::nullopt).id, 3);
    // A named format ignores is_book: row 3 is chosen although row 6 is the main PDF.
    EXPECT_EQ(choose_book_file(files(), "pdf").id, 3);
    EXPECT_EQ(choose_book_file(files(), "Epub").id, 5);
    // Turns the thrown error into a pair, so that kind and text are compared together. A call that
    // returns normally gives "no refusal", which matches none of the expected pairs.
    auto refusal = [&](std::vector<BookFileRow> rows, std::optional<std::string_view> format) {
        try {
            choose_book_file(std::move(rows), format);
        } catch (const ApiError& e) {
            return std::make_pair(e.kind(), e.payload());
        }
        return std::make_pair(ApiErrorKind::Internal, std::string("no refusal"));
    };
    EXPECT_EQ(refusal({}, std::nullopt), std::make_pair(ApiErrorKind::NotFound, std::string("No files found for this book")));
    // The empty list is reported before the missing format.
    EXPECT_EQ(refusal({}, "pdf"), std::make_pair(ApiErrorKind::NotFound, std::string("No files found for this book")));
    // The format is not trimmed, and the message repeats it as given, hence the two spaces after
    // the colon.
    EXPECT_EQ(refusal(files(), " pdf "), std::make_pair(ApiErrorKind::BadRequest, std::string("Unknown book type:  pdf ")));
    // A known format the book lacks is NotFound, while an unknown one is BadRequest.
    EXPECT_EQ(refusal(files(), "fb2"), std::make_pair(ApiErrorKind::NotFound, std::string("No file of type fb2 found")));
}

TEST(Streaming, ContentTypesAndDispositions) {
    EXPECT_EQ(content_type_for_file("book.M4B"), "audio/mp4");
    EXPECT_EQ(content_type_for_file("track.MP3"), "audio/mpeg");
    EXPECT_EQ(content_type_for_file("story.fb2"), "application/x-fictionbook+xml");
    EXPECT_EQ(content_type_for_file("comic.cbz"), "application/vnd.comicbook+zip");
    EXPECT_EQ(content_type_for_file("comic.cbr"), "application/vnd.comicbook-rar");
    EXPECT_EQ(content_type_for_file("comic.cb7"), "application/x-cb7");
    EXPECT_EQ(content_type_for_file("book.azw3"), "application/vnd.amazon.ebook");
    EXPECT_EQ(content_type_for_file(".."), "application/octet-stream");
    // The backslash becomes an underscore in the plain name and is percent-encoded in the extended
    // one.
    EXPECT_EQ(content_disposition("a\\b.epub", false), "attachment; filename=\"a_b.epub\"; filename*=UTF-8''a%5Cb.epub");
    EXPECT_EQ(book_file_etag(file(1, "a")), std::nullopt);
    auto tagged = file(1, "a");
    tagged.object_etag = "\"e1\"";
    EXPECT_EQ(book_file_etag(tagged), "e1");
    // The content hash goes before the object's tag even when empty: the answer is "", neither
    // "e1" nor nothing.
    tagged.current_hash = "";
    EXPECT_EQ(book_file_etag(tagged), "");
}

TEST(ResolveLocalFile, CopiesOnceAndReusesTheEntry) {
    runtime::Runtime rt(2);
    const fs::path dir = fs::temp_directory_path() / ("folioark-resolver-" + crypto::uuid_v4());
    auto store = blob::open_local_store(dir / "store", dir / "cache", {});
    const std::string payload_hash = crypto::to_hex(crypto::sha256("payload"));
    auto row = file(9, "Book.EPUB", payload_hash);
    // The catalogued size and hash must both fit the stored bytes, since a copy that differs from
    // its record is refused, as the last case shows.
    row.file_size_bytes = 7;
    rt.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, folioark::core::blob::payload_key_of(row), "payload"));
    const auto path = rt.block_on(resolve_local_file(*store, row));
    // Named by the file's id and hash, and the tag of the object's record.
    const auto record = rt.block_on(payload_record(*store, row));
    EXPECT_EQ(path, dir / "cache" / "content" / ("9-" + payload_hash.substr(0, 8) + "-" + blob::record_tag(record) + ".epub"));
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "payload");
    // A present entry is trusted as it is: the store is not asked again.
    rt.block_on(store->delete_if_exists(folioark::core::blob::payload_key_of(row)));
    EXPECT_EQ(rt.block_on(resolve_local_file(*store, row)), path);
    // A new content version is a new entry; a missing object is NotFound with no temporary left.
    row.current_hash = "fedcba9876543210";
    // Eight is the length of "payload2", stored further down, so there the size agrees and the
    // hash alone gives the mismatch.
    row.file_size_bytes = 8;
    try {
        rt.block_on(resolve_local_file(*store, row));
        ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::NotFound);
        EXPECT_EQ(e.payload(), "Object not found");
    }
    std::size_t entries = 0;
    // Counts whatever lies in the folder, temporaries included; the one entry is the first
    // version's.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "cache" / "content")) ++entries;
    EXPECT_EQ(entries, 1u);
    // The store holding other bytes than the catalogued ones under the new version leaves no entry.
    rt.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, folioark::core::blob::payload_key_of(row), "payload2"));
    try {
        rt.block_on(resolve_local_file(*store, row));
        ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::Storage);
        EXPECT_EQ(e.storage_fault(), StorageFault::NotAsRecorded);
    }
    EXPECT_FALSE(fs::exists(dir / "cache" / "content" / "9-fedcba98.epub"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace folioark::service::content
