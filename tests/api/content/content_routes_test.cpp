// The content endpoint, the downloads and the file management routes, served over HTTP and
// fetched with curl, on the local directory store and on s3rver alike.

#include "content_fixture.hpp"

#include "core/blob/stored_check.hpp"
#include "platform/crypto/crypto.hpp"

#include <gmock/gmock.h>

#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace folioark::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Byte i is (i * 131 + seed) % 253, so seed 7 starts 7, 138, 16. The sequence repeats only every
// 253 bytes, and no power of two is a multiple of 253, so a body shifted or stitched wrongly by a
// block size does not compare equal. Another seed gives other bytes at the same length.
std::string pattern(std::size_t n, unsigned seed = 7) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) % 253);
    return out;
}

class ContentRoutes : public ContentFixture {};

// One Range header and its expected answer. start and length cut the expected body out of the
// payload and are read only for 206; the refused rows leave them 0.
struct RangeCase {
    const char* why;
    const char* range;
    int status;
    const char* content_range;
    std::uint64_t start;
    std::uint64_t length;
};

// Both books hold the same 1000 bytes and go through the same table, so the answer must not depend
// on whether the size came from the row or from the store.
TEST_P(ContentRoutes, RangesOfTheContentEndpoint) {
    start();
    // start() reports a missing s3rver but cannot end the test from inside, so each test leaves
    // here before touching the null app_.
    if (!app_) return;
    const auto payload = pattern(1000);
    const auto book = add_book();
    add_file(book, {"book.pdf", payload, true, "PDF"});
    // A file without a recorded size is sized by a head of its object.
    const auto unsized = add_book();
    add_file(unsized, {"book.pdf", payload, true, "PDF", std::nullopt, false});

    const RangeCase cases[] = {
        {"first half", "bytes=0-499", 206, "bytes 0-499/1000", 0, 500},
        {"open end", "bytes=500-", 206, "bytes 500-999/1000", 500, 500},
        {"suffix", "bytes=-200", 206, "bytes 800-999/1000", 800, 200},
        {"suffix of the whole file", "bytes=-1000", 206, "bytes 0-999/1000", 0, 1000},
        {"end clamped to the last byte", "bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
        {"plus signs", "bytes=+5-+9", 206, "bytes 5-9/1000", 5, 5},
        {"one byte (s3rver answers the whole object)", "bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"last byte", "bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"start at the end", "bytes=1000-", 416, "bytes */1000", 0, 0},
        {"empty suffix", "bytes=-0", 416, "bytes */1000", 0, 0},
        {"suffix longer than the file", "bytes=-1001", 416, "bytes */1000", 0, 0},
        {"reversed", "bytes=5-2", 416, "bytes */1000", 0, 0},
        {"multiple ranges", "bytes=0-1,5-6", 416, "bytes */1000", 0, 0},
        {"space", "bytes= 0-1", 416, "bytes */1000", 0, 0},
        {"unit in capitals", "Bytes=0-1", 416, "bytes */1000", 0, 0},
        {"no range", "bytes=", 416, "bytes */1000", 0, 0},
        {"lone dash", "bytes=-", 416, "bytes */1000", 0, 0},
    };
    for (const auto id : {book, unsized}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} ({}), book {}", c.why, c.range, id));
            // The header is passed as a raw string rather than through curl's own range option, so
            // malformed values reach the server as written.
            auto got = get(fmt::format("/api/v1/books/{}/content", id), {"-H", std::string("Range: ") + c.range});
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.headers["content-range"], c.content_range);
            if (c.status == 206) {
                EXPECT_EQ(got.headers["content-length"], std::to_string(c.length));
                // Comparing the bytes as well as the headers catches a store that ignores the
                // range and returns the object from its start.
                EXPECT_EQ(got.body, payload.substr(c.start, c.length));
                EXPECT_EQ(got.headers["accept-ranges"], "bytes");
                EXPECT_EQ(got.headers["content-type"], "application/pdf");
            } else {
                EXPECT_TRUE(got.body.empty());
            }
        }
    }
    // An empty Range value is no range at all.
    auto empty = get(fmt::format("/api/v1/books/{}/content", book), {"-H", "Range;"});
    EXPECT_EQ(empty.status, 416);

    // With no Range header the answer is a plain 200, and the inline disposition lets a browser
    // show the file instead of saving it.
    auto whole = get(fmt::format("/api/v1/books/{}/content", book));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, payload);
    EXPECT_EQ(whole.headers["content-disposition"], "inline; filename=\"book.pdf\"; filename*=UTF-8''book.pdf");
    EXPECT_EQ(whole.headers["x-content-type-options"], "nosniff");
}

// Files of several MiB leave the local store in pieces and read-ahead windows of their own;
// a range that starts and ends off every boundary must still come back to the byte.
TEST_P(ContentRoutes, LargeRangesAreByteExact) {
    start();
    if (!app_) return;
    // 9 MiB plus 123 bytes is 9437307, so the last piece is a short one whatever power-of-two
    // piece size is used.
    const auto payload = pattern(9 * 1024 * 1024 + 123, 11);
    const auto book = add_book();
    add_file(book, {"big.pdf", payload, true, "PDF"});
    // Both ends are inclusive. The second span runs from 8388605 to 8650752, which is 262148 bytes
    // starting three bytes before the 8 MiB mark. The third covers the whole file but is still
    // asked for as a range, so it must come back as 206.
    const std::pair<std::uint64_t, std::uint64_t> spans[] = {
        {5, payload.size() - 7},
        {8 * 1024 * 1024 - 3, 8 * 1024 * 1024 + 262144},
        {0, payload.size() - 1},
    };
    for (const auto& [first, last] : spans) {
        SCOPED_TRACE(fmt::format("bytes={}-{}", first, last));
        auto got = get(fmt::format("/api/v1/books/{}/content", book), {"-H", fmt::format("Range: bytes={}-{}", first, last)});
        EXPECT_EQ(got.status, 206);
        EXPECT_EQ(got.headers["content-range"], fmt::format("bytes {}-{}/{}", first, last, payload.size()));
        // EXPECT_TRUE on a comparison, because EXPECT_EQ would print both multi-megabyte strings
        // on a mismatch.
        EXPECT_TRUE(got.body == payload.substr(first, last - first + 1));
    }
    auto whole = get(fmt::format("/api/v1/books/{}/content", book));
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == payload);
}

// Two edges of sizing: a recorded size of 0, which is a valid file, and a row whose object does
// not exist.
TEST_P(ContentRoutes, EmptyFileAndMissingObject) {
    start();
    if (!app_) return;
    const auto book = add_book();
    add_file(book, {"empty.epub", ""});
    // With 0 bytes even the first byte lies past the end, so the smallest possible range is
    // refused and the size is reported as 0.
    auto any = get(fmt::format("/api/v1/books/{}/content", book), {"-H", "Range: bytes=0-0"});
    EXPECT_EQ(any.status, 416);
    EXPECT_EQ(any.headers["content-range"], "bytes */0");
    // Without a range the same empty file is a success with an explicit length of 0, not a missing
    // file.
    auto whole = get(fmt::format("/api/v1/books/{}/content", book));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["content-length"], "0");

    const auto gone = add_book();
    // The two trailing false values leave the byte size NULL and store no payload, so nothing in
    // the row hides the missing object.
    const auto file = add_file(gone, {"lost.epub", "x", true, "EPUB", std::nullopt, false, false});
    auto missing = get(fmt::format("/api/v1/books/{}/content", gone));
    EXPECT_EQ(missing.status, 404);
    EXPECT_THAT(missing.body, HasSubstr("\"message\":\"Object not found\""));
    EXPECT_THAT(missing.body, Not(HasSubstr(fmt::format("books/{}/{}", gone, file)))) << "no storage key in an answer";
}

// A payload cut short or grown under its key (on the local store's disk, where it is sent by the
// kernel, or in the bucket) is never sent as the file: not as a 200 with the other length, not
// as a range of it; the recorded file goes out again once the store holds it.
TEST_P(ContentRoutes, APayloadChangedInTheStoreIsNotSentAsTheFile) {
    start();
    if (!app_) return;
    const auto payload = pattern(4000, 3);
    const auto book = add_book();
    const auto file = add_file(book, {"book.pdf", payload, true, "PDF"});
    const auto key = core::blob::object_key_for_book_file(book, file, "book.pdf");
    // Replaces the stored bytes and leaves the row alone, so the recorded size stays 4000. The
    // local branch writes straight to the file under the store's root; the temporary stream is
    // closed at the end of the statement, so the bytes are on disk before the next request.
    const auto hold = [&](const std::string& bytes) {
        if (GetParam() == Backend::local) {
            std::ofstream(scratch_.path() / "store" / key, std::ios::binary | std::ios::trunc) << bytes;
        } else {
            app_->runtime().block_on(core::blob::Unrecorded::put_bytes(*blob_, key, bytes));
        }
    };
    // 2000 and 4004 bytes held against 4000 recorded: one too short, one too long.
    for (const std::string& held : {payload.substr(0, 2000), payload + "tail"}) {
        hold(held);
        // Bytes 0 to 99 are the same in all three versions, so the ranged request can fail only if
        // the object's total length is compared with the recorded one, not just the part that is
        // sent.
        for (const std::string range : {"", "bytes=0-99"}) {
            SCOPED_TRACE(fmt::format("{} bytes held, range '{}'", held.size(), range));
            std::vector<std::string> args;
            if (!range.empty()) args = {"-H", "Range: " + range};
            const auto got = get(fmt::format("/api/v1/books/{}/content", book), args);
            // 502 rather than 404: the object exists but is not what the row describes.
            EXPECT_EQ(got.status, 502);
            EXPECT_NE(got.body, held);
        }
    }
    // Putting the right bytes back is enough; no row is touched, so the earlier refusals must not
    // have marked the file as bad.
    hold(payload);
    const auto whole = get(fmt::format("/api/v1/books/{}/content", book));
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == payload);
}

TEST_P(ContentRoutes, EntityTagsAnswerNotModified) {
    start();
    if (!app_) return;
    const auto book = add_book();
    // The hash is an arbitrary string unrelated to the payload, which shows that the tag is taken
    // from the row and not computed while serving.
    add_file(book, {"tagged.epub", pattern(300), true, "EPUB", "abc123"});
    const auto path = fmt::format("/api/v1/books/{}/content", book);
    // Each form counts as a match: quoted, bare, weak, the star, and a list where only the second
    // tag fits.
    for (const char* inm : {"\"abc123\"", "abc123", "W/\"abc123\"", "*", "\"zzz\", \"abc123\""}) {
        SCOPED_TRACE(inm);
        // The Range is sent along to pin the order: If-None-Match is decided first, so the answer
        // is 304 and not a 206 of ten bytes.
        auto got = get(path, {"-H", std::string("If-None-Match: ") + inm, "-H", "Range: bytes=0-9"});
        EXPECT_EQ(got.status, 304);
        EXPECT_EQ(got.headers["etag"], "\"abc123\"");
        EXPECT_EQ(got.headers["cache-control"], "private, no-cache");
        EXPECT_TRUE(got.body.empty());
    }
    // A tag that does not match gets the whole file, with the same tag and cache headers a 304
    // carries, so the client can store them for its next request.
    auto other = get(path, {"-H", "If-None-Match: \"nope\""});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.headers["etag"], "\"abc123\"");
    EXPECT_EQ(other.headers["cache-control"], "private, no-cache");

    // Without a hash or an object tag there is no entity tag, and If-None-Match is ignored.
    const auto untagged = add_book();
    // The defaults leave current_hash NULL. Even "*" then gives 200, and neither ETag nor
    // Cache-Control is sent.
    add_file(untagged, {"plain.epub", "abc"});
    auto plain = get(fmt::format("/api/v1/books/{}/content", untagged), {"-H", "If-None-Match: *"});
    EXPECT_EQ(plain.status, 200);
    // count is used because operator[] would insert an empty entry and could not tell an absent
    // header from an empty one.
    EXPECT_EQ(plain.headers.count("etag"), 0u);
    EXPECT_EQ(plain.headers.count("cache-control"), 0u);
}

// A resumed range read names the file it has part of with If-Range: every ranged route sends
// the range only of that file, and the whole current file under any other validator (another
// tag, a weak one, a date, none quoted), so that no two parts of different files are joined.
TEST_P(ContentRoutes, IfRangeSendsARangeOnlyOfTheFileTheClientHas) {
    start();
    if (!app_) return;
    const auto payload = pattern(1000);
    // The real digest, so that it is comparable with the one put_bytes_verified returns for the
    // rewritten file further down.
    const auto sha = crypto::to_hex(crypto::sha256(payload));
    const auto book = add_book();
    const auto file_id = add_file(book, {"book.pdf", payload, true, "PDF", sha});
    const auto audiobook = add_book();
    add_file(audiobook, {"book.m4b", payload, true, "AUDIOBOOK", sha});
    // The three routes share one table of cases, so a rule changed in one of them alone fails here
    // with the route in the trace.
    const std::string routes[] = {fmt::format("/api/v1/books/{}/content", book),
                                  fmt::format("/api/v1/audiobook/{}/stream", audiobook),
                                  fmt::format("/api/v1/audiobook/{}/track/0/stream", audiobook)};
    struct Case {
        const char* why;
        std::string if_range;
        const char* range;
        int status;
    };
    // A validator that does not match makes the server drop the Range before looking at it. So
    // bytes=5000- on a 1000-byte file gives 200 under a foreign tag, and 416 only under the file's
    // own tag, where the range still counts.
    const Case cases[] = {
        {"its own tag", "\"" + sha + "\"", "bytes=100-199", 206},
        {"its own tag, spaces around", " \"" + sha + "\" ", "bytes=100-199", 206},
        {"another file's tag", "\"0123\"", "bytes=100-199", 200},
        {"its tag marked weak", "W/\"" + sha + "\"", "bytes=100-199", 200},
        {"its tag unquoted", sha, "bytes=100-199", 200},
        {"a date", "Wed, 21 Oct 2015 07:28:00 GMT", "bytes=100-199", 200},
        {"another tag and a range past the end", "\"0123\"", "bytes=5000-", 200},
        {"its own tag and a range past the end", "\"" + sha + "\"", "bytes=5000-", 416},
    };
    for (const auto& route : routes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", route, c.why));
            auto got = get(route, {"-H", std::string("Range: ") + c.range, "-H", "If-Range: " + c.if_range});
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.headers["etag"], "\"" + sha + "\"");
            if (c.status == 206) {
                // The one range answered with 206 in the table is 100-199, so the slice is fixed;
                // a new 206 case with other bounds needs its own slice here.
                EXPECT_EQ(got.body, payload.substr(100, 100));
            }
            if (c.status == 200) {
                EXPECT_EQ(got.body, payload);
                // A whole body sent with a Content-Range could be taken by the client for the part
                // it asked for.
                EXPECT_EQ(got.headers.count("content-range"), 0u);
            }
        }
    }
    // An If-Range without a Range asks for nothing conditional (a whole track goes straight from
    // a bucket, redirected).
    for (const auto& route : {routes[0], routes[1]}) EXPECT_EQ(get(route, {"-H", "If-Range: \"0123\""}).body, payload) << route;

    // The file written back between two parts of one read: the second asks with the first's
    // tag, and gets the whole new file.
    const auto first = get(routes[0], {"-H", "Range: bytes=0-499"});
    // Has to stop the test on failure, since the tag of this answer is read with at() below and
    // would throw if it were absent.
    ASSERT_EQ(first.status, 206);
    // Different in length and in seed, so neither the old bytes nor a mix of both files can pass
    // for the new one.
    const auto rewritten = pattern(1200, 11);
    // The new content goes under a key of its own instead of over the old object, so the row can
    // keep naming the old version until it is switched.
    const auto version = core::blob::new_version_key(core::blob::object_key_for_book_file(book, file_id, "book.pdf"));
    // Stored before the row is updated, so the row never points at an object that does not exist
    // yet. The returned digest, size and tag are what the row then records.
    const auto stored = app_->runtime().block_on(core::blob::put_bytes_verified(*blob_, version, rewritten));
    // Key, hash, size and object tag change in one statement. They describe one object together: a
    // new key with the old size, for instance, would be refused as a payload of the wrong length.
    app_->runtime().block_on(app_->db().write([&](core::db::Connection& c) {
        c.execute("UPDATE book_file SET object_key = ?, current_hash = ?, file_size_bytes = ?, object_etag = ? WHERE id = ?",
                  version, stored.sha256, static_cast<std::int64_t>(stored.size), stored.e_tag, file_id);
    }));
    // bytes=500- also fits the new 1200-byte file, so without If-Range the server could answer 206
    // with bytes 500 to 1199 of a different file. The old tag no longer matches, which turns the
    // answer into a full 200.
    auto resumed = get(routes[0], {"-H", "Range: bytes=500-", "-H", "If-Range: " + first.headers.at("etag")});
    EXPECT_EQ(resumed.status, 200);
    EXPECT_EQ(resumed.body, rewritten);
    EXPECT_EQ(resumed.headers["etag"], "\"" + stored.sha256 + "\"");
}

TEST_P(ContentRoutes, FormatSelectionAndDispositions) {
    // Presigned downloads are off here, so on the bucket too the application answers with the body
    // and its own headers instead of a redirect.
    start(32, std::chrono::milliseconds(120000), false);
    if (!app_) return;
    const auto book = add_book();
    // Filed first and marked as no book, so a route that simply took the first row would return
    // this one; the main download must pick the EPUB filed after it.
    add_file(book, {"extra.pdf", "supplement", false, "PDF"});
    add_file(book, {"Dune \xE2\x80\x93 Part \"1\".epub", "main epub"});
    auto main = get(fmt::format("/api/v1/books/{}/download", book));
    ASSERT_EQ(main.status, 200);
    EXPECT_EQ(main.body, "main epub");
    // The plain filename replaces the dash, three bytes in UTF-8, with a single underscore and
    // each quote with another, so the quoted string stays well formed. The filename* form keeps
    // the real name, percent-encoded byte by byte.
    EXPECT_EQ(main.headers["content-disposition"],
              "attachment; filename=\"Dune _ Part _1_.epub\"; filename*=UTF-8''Dune%20%E2%80%93%20Part%20%221%22.epub");
    EXPECT_EQ(main.headers["content-type"], "application/epub+zip");

    // The lower-case value matches the stored "PDF", and a file that is not the main book can be
    // chosen by its type.
    auto pdf = get(fmt::format("/api/v1/books/{}/content?bookType=pdf", book));
    EXPECT_EQ(pdf.body, "supplement");
    // Reading a missing header through operator[] gives an empty string, so this passes when no
    // policy is sent for a PDF.
    EXPECT_EQ(pdf.headers["content-security-policy"], "");
    // Two different refusals: a type that does not exist is a bad request, while a known type this
    // book has no file of is not found.
    auto unknown = get(fmt::format("/api/v1/books/{}/content?bookType=PDFX", book));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_THAT(unknown.body, HasSubstr("Unknown book type: PDFX"));
    auto absent = get(fmt::format("/api/v1/books/{}/content?bookType=fb2", book));
    EXPECT_EQ(absent.status, 404);
    EXPECT_THAT(absent.body, HasSubstr("No file of type fb2 found"));
    // No book has this id; the administrator gets the same 404 as for a book without files.
    auto none = get("/api/v1/books/987654/content");
    EXPECT_EQ(none.status, 404);
    EXPECT_THAT(none.body, HasSubstr("No files found for this book"));
    // Script-capable files are sandboxed when opened in the browser.
    auto epub = get(fmt::format("/api/v1/books/{}/content", book));
    EXPECT_EQ(epub.headers["content-security-policy"],
              "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; sandbox");
    EXPECT_EQ(epub.headers["referrer-policy"], "no-referrer");
    EXPECT_EQ(epub.headers["x-content-type-options"], "nosniff");
    // A download ignores Range.
    auto ranged = get(fmt::format("/api/v1/books/{}/download", book), {"-H", "Range: bytes=0-1"});
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, "main epub");
}

TEST_P(ContentRoutes, TokenInTheQueryAndPermissions) {
    start();
    if (!app_) return;
    const auto book = add_book();
    const auto file = add_file(book, {"a.epub", "payload"});
    const auto reader = app_->add_user("reader", {});
    // This user is no administrator, so access to the book depends on a mapping row to its
    // library.
    insert(fmt::format("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({}, {})", reader, library_));
    const auto token = app_->token_for(reader, "reader");

    // Goes through fetch because get() would add the administrator's bearer token and hide what
    // the query token does.
    auto by_query = fetch(scratch_.path(), url(fmt::format("/api/v1/books/{}/content?token={}", book, token)));
    EXPECT_EQ(by_query.status, 200);
    EXPECT_EQ(by_query.body, "payload");
    // Reading is open to whoever sees the book; every download needs the download right.
    for (const auto& path : {fmt::format("/api/v1/books/{}/download", book), fmt::format("/api/v1/books/{}/download-all", book),
                             fmt::format("/api/v1/books/{}/files/{}/download", book, file)}) {
        SCOPED_TRACE(path);
        // The same token has just read the content, so the 403 comes from the missing right and
        // not from the token.
        auto refused = fetch(scratch_.path(), url(path + "?token=" + token));
        EXPECT_EQ(refused.status, 403);
        EXPECT_THAT(refused.body, HasSubstr("No permission to download"));
    }
    // The token stays the one issued before the change, so the next request succeeds only if the
    // right is read from the database and not from the token.
    insert(fmt::format("UPDATE user_permissions SET permission_download = 1 WHERE user_id = {}", reader));
    auto allowed = fetch(scratch_.path(), url(fmt::format("/api/v1/books/{}/download?token={}", book, token)));
    // The local store answers with the body and the bucket with a redirect; either one shows that
    // the permission check let the request through.
    EXPECT_TRUE(allowed.status == 200 || allowed.status == 307) << allowed.status;

    // A book of a library the user was not given.
    const auto other_library = insert("INSERT INTO library (name, icon) VALUES ('Other', 'book')");
    // Filed under a second library with no mapping for this user, so reading is refused even
    // though the download right is now set.
    const auto hidden = add_book(std::nullopt, other_library);
    add_file(hidden, {"h.epub", "hidden"});
    auto refused = fetch(scratch_.path(), url(fmt::format("/api/v1/books/{}/content?token={}", hidden, token)));
    EXPECT_EQ(refused.status, 403);
    EXPECT_THAT(refused.body, HasSubstr("No access to this library"));
    // Neither header nor query carries a token: 401 for an unknown caller, against 403 for a known
    // one without access.
    auto anonymous = fetch(scratch_.path(), url(fmt::format("/api/v1/books/{}/content", book)));
    EXPECT_EQ(anonymous.status, 401);
}

TEST_P(ContentRoutes, MainFileDownloadRedirectsToTheBucket) {
    start();
    if (!app_) return;
    const auto book = add_book();
    add_file(book, {"main.epub", pattern(5000)});
    auto got = get(fmt::format("/api/v1/books/{}/download", book));
    // A local directory has no address to redirect to, so the body comes from the application and
    // the rest of the test does not apply.
    if (GetParam() == Backend::local) {
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, pattern(5000));
        return;
    }
    ASSERT_EQ(got.status, 307);
    const auto location = got.headers["location"];
    EXPECT_THAT(location, HasSubstr("X-Amz-Signature="));
    // Fetched without any bearer token: the signature in the URL has to be enough, because the
    // bucket knows nothing of the application's tokens.
    auto fetched = fetch(scratch_.path(), location);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, pattern(5000));
}

TEST_P(ContentRoutes, NamedFileDownload) {
    start();
    if (!app_) return;
    const auto one = add_book();
    const auto two = add_book();
    add_file(one, {"a.epub", "A"});
    // An existing file of another book. The id alone must not be enough; the route also checks
    // that the file belongs to the book in the path.
    const auto theirs = add_file(two, {"b.epub", "B"});
    auto wrong = get(fmt::format("/api/v1/books/{}/files/{}/download", one, theirs));
    EXPECT_EQ(wrong.status, 404);
    EXPECT_THAT(wrong.body, HasSubstr("File does not belong to this book"));
    // An id with no row gets a message of its own, so the two 404 answers can be told apart.
    auto missing = get(fmt::format("/api/v1/books/{}/files/999999/download", one));
    EXPECT_EQ(missing.status, 404);
    EXPECT_THAT(missing.body, HasSubstr("File not found"));
    auto right = get(fmt::format("/api/v1/books/{}/files/{}/download", two, theirs));
    // A 200 with the body on both stores, even though presigned downloads are on; unlike the main
    // file's download, this route does not redirect.
    EXPECT_EQ(right.status, 200);
    EXPECT_EQ(right.body, "B");
}

TEST_P(ContentRoutes, DownloadAllIsAStoredZip) {
    start();
    if (!app_) return;
    const auto book = add_book("Dune: Part 1/2");
    // The PDF is not the main book, yet it must be in the archive: this route takes every file of
    // the book.
    add_file(book, {"x.pdf", pattern(70000, 1), false, "PDF"});
    add_file(book, {"y \xC3\xA9t\xC3\xA9.epub", pattern(50000, 2)});
    auto got = get(fmt::format("/api/v1/books/{}/download-all", book));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers["content-type"], "application/zip");
    // The colon and the slash of the title each become an underscore, in both forms of the name,
    // so the archive's name cannot be read as a path.
    EXPECT_EQ(got.headers["content-disposition"],
              "attachment; filename=\"Dune_ Part 1_2.zip\"; filename*=UTF-8''Dune_%20Part%201_2.zip");
    const auto zip = scratch_.path() / "all.zip";
    // The next get() would overwrite body.bin, and the tools below need the archive under a name
    // that stays.
    std::filesystem::copy_file(scratch_.path() / "body.bin", zip);
    // unzip -t reads every entry and checks its CRC, so a wrong checksum or offset fails here even
    // when the listing looks right.
    auto test = run_process({"unzip", "-t", zip.string()});
    EXPECT_EQ(test.exit_code, 0) << test.out;
    // The long listing shows each entry's method: "stor" for stored, "defN" for deflated.
    auto info = run_process({"zipinfo", "-l", zip.string()});
    ASSERT_EQ(info.exit_code, 0) << info.out;
    // Both entries, in file order, stored.
    const auto x = info.out.find("x.pdf");
    const auto y = info.out.find("y \xC3\xA9t\xC3\xA9.epub");
    ASSERT_NE(x, std::string::npos) << info.out;
    ASSERT_NE(y, std::string::npos) << info.out;
    EXPECT_LT(x, y);
    EXPECT_THAT(info.out, HasSubstr("stor"));
    EXPECT_THAT(info.out, ::testing::Not(HasSubstr("defN")));
    // Unpacks one entry to standard output, which compares its content byte for byte and not only
    // by checksum.
    auto extracted = run_process({"unzip", "-p", zip.string(), "x.pdf"});
    EXPECT_EQ(extracted.out, pattern(70000, 1));
    // Nothing of the archive stays in the cache.
    std::size_t left = 0;
    // The directory may not exist, and iterating over a missing one would throw; its absence
    // counts as nothing left.
    if (std::filesystem::exists(scratch_.path() / "cache/archives"))
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(scratch_.path() / "cache/archives")) ++left;
    EXPECT_EQ(left, 0u);

    // A title with letters outside ASCII keeps them; no metadata row gives book-{id}.
    const auto accented = add_book("\xC3\x89t\xC3\xA9");
    add_file(accented, {"1.epub", "1"});
    // The second file is what makes this an archive; with one file the route would send that file
    // under its own name and the title would not show.
    add_file(accented, {"2.epub", "2"});
    auto named = get(fmt::format("/api/v1/books/{}/download-all", accented));
    EXPECT_EQ(named.headers["content-disposition"],
              "attachment; filename=\"\xC3\x89t\xC3\xA9.zip\"; filename*=UTF-8''%C3%89t%C3%A9.zip");
    const auto untitled = add_book();
    add_file(untitled, {"1.epub", "1"});
    // Two files again, for the same reason; here the name has to come from the book's id.
    add_file(untitled, {"2.epub", "2"});
    auto plain = get(fmt::format("/api/v1/books/{}/download-all", untitled));
    EXPECT_EQ(plain.headers["content-disposition"], fmt::format("attachment; filename=\"book-{0}.zip\"; filename*=UTF-8''book-{0}.zip", untitled));

    // One file: the file itself; two files of one name: the archive fails.
    const auto single = add_book("Single");
    add_file(single, {"only.m4b", "audio", true, "AUDIOBOOK"});
    // No zip around a single file: body, type and name are those of the file, and the title
    // "Single" is not used.
    auto alone = get(fmt::format("/api/v1/books/{}/download-all", single));
    EXPECT_EQ(alone.body, "audio");
    EXPECT_EQ(alone.headers["content-type"], "audio/mp4");
    EXPECT_THAT(alone.headers["content-disposition"], HasSubstr("attachment; filename=\"only.m4b\""));
    const auto twins = add_book("Twins");
    add_file(twins, {"a.epub", "1"});
    add_file(twins, {"a.epub", "2"});
    auto dup = get(fmt::format("/api/v1/books/{}/download-all", twins));
    // The clash is reported as a status, so it has to be found before any part of the archive is
    // sent; after the first byte the answer could no longer change to 500.
    EXPECT_EQ(dup.status, 500);
}

TEST_P(ContentRoutes, ListAndDeleteFiles) {
    start();
    if (!app_) return;
    const auto book = add_book();
    const auto epub = add_file(book, {"a.epub", "A"});
    const auto pdf = add_file(book, {"b.pdf", "B", false, "PDF"});
    // The size shown in the list comes from this column. The PDF's NULL must appear as null, while
    // the EPUB's one byte, 1 / 1024 = 0 in whole kilobytes, appears as 0.
    insert(fmt::format("UPDATE book_file SET file_size_kb = NULL WHERE id = {}", pdf));
    auto all = get(fmt::format("/api/v1/books/{}/files", book));
    EXPECT_EQ(all.status, 200);
    // Compares the entire text, so the order of files, the order of keys and the absence of
    // further fields are all part of the check. Doubled braces are fmt's escape for a literal one.
    EXPECT_EQ(all.body, fmt::format("[{{\"bookId\":{0},\"bookType\":\"EPUB\",\"fileName\":\"a.epub\",\"fileSize\":0,"
                                    "\"fileSubPath\":\"\",\"id\":{1},\"isBook\":true}},{{\"bookId\":{0},\"bookType\":\"PDF\","
                                    "\"fileName\":\"b.pdf\",\"fileSize\":null,\"fileSubPath\":\"\",\"id\":{2},\"isBook\":false}}]",
                                    book, epub, pdf));
    auto mains = get(fmt::format("/api/v1/books/{}/files?isBook=true", book));
    EXPECT_THAT(mains.body, HasSubstr("a.epub"));
    EXPECT_THAT(mains.body, ::testing::Not(HasSubstr("b.pdf")));
    // A value that is no boolean is refused, not read as false or ignored.
    auto bad = get(fmt::format("/api/v1/books/{}/files?isBook=yes", book));
    EXPECT_EQ(bad.status, 400);

    const auto other = add_book();
    const auto foreign = add_file(other, {"c.epub", "C"});
    // get() only supplies the token and the parsing; the extra curl arguments turn the request
    // into a DELETE.
    auto wrong = get(fmt::format("/api/v1/books/{}/files/{}", book, foreign), {"-X", "DELETE"});
    EXPECT_EQ(wrong.status, 404);
    EXPECT_THAT(wrong.body, HasSubstr("File does not belong to this book"));

    // Has to exist before the delete, since the record looked up below is written while that
    // request runs.
    LogCapture logs;
    auto deleted = get(fmt::format("/api/v1/books/{}/files/{}", book, pdf), {"-X", "DELETE"});
    EXPECT_EQ(deleted.status, 200);
    EXPECT_TRUE(deleted.body.empty());
    // Looks in the store itself: removing the row alone would already empty the list but leave the
    // object behind. The key is made of book id, file id and the name's extension.
    EXPECT_FALSE(app_->runtime().block_on(blob_->exists(fmt::format("books/{}/{}.pdf", book, pdf))));
    // The deletion must leave a log record that carries the object's key.
    EXPECT_FALSE(logs.with_field("key", fmt::format("books/{}/{}.pdf", book, pdf)).empty());
    // The other file is still read.
    auto still = get(fmt::format("/api/v1/books/{}/content", book));
    EXPECT_EQ(still.body, "A");
    auto listed = get(fmt::format("/api/v1/books/{}/files", book));
    EXPECT_THAT(listed.body, ::testing::Not(HasSubstr("b.pdf")));

    // Without the right: refused before anything is looked up.
    const auto reader = app_->add_user("reader", {"permission_download"});
    // The file exists and belongs to the book, and the user holds another right, so only the
    // missing right to change the library can refuse this.
    auto refused = fetch(scratch_.path(), url(fmt::format("/api/v1/books/{}/files/{}", book, epub)),
                         {"-X", "DELETE", "-H", "Authorization: Bearer " + app_->token_for(reader, "reader")});
    EXPECT_EQ(refused.status, 403);
    EXPECT_THAT(refused.body, HasSubstr("No permission to manipulate library"));
}

// A reply whose client stopped reading holds no store permit while it waits for the client:
// with a single permit, another user's download still goes through at once, long before the
// stalled reply's write timeout would have given the permit back.
TEST_P(ContentRoutes, StalledReaderHoldsNoStorePermit) {
    // One permit makes any reply that keeps it block every other store access, and the 20-second
    // I/O timeout bounds how long that could last.
    start(1, std::chrono::milliseconds(20000));
    if (!app_) return;
    const auto big = add_book();
    // 24 MiB is meant to be far more than the socket buffers on both sides take in, so the
    // server's writes must come to a halt.
    add_file(big, {"big.pdf", pattern(24 * 1024 * 1024), true, "PDF"});
    const auto small = add_book();
    const auto small_file = add_file(small, {"small.epub", "small payload"});

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Set before connect, because the receive buffer influences the window announced while the
    // connection is set up. A small one makes the server run into the stalled client sooner.
    int tiny = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(app_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Written by hand over a raw socket because curl would read the answer. Nothing ever calls
    // recv on this descriptor.
    const std::string request = fmt::format("GET /api/v1/books/{}/content HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n",
                                            big, admin_token_);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Gives the server time to start the big reply and fill the buffers; without the pause the
    // small download could be served before the stall begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto began = std::chrono::steady_clock::now();
    // Reads another object from the same store, so it needs the single permit while the first
    // reply is still open.
    auto other = get(fmt::format("/api/v1/books/{}/files/{}/download", small, small_file));
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "small payload");
    // The limit is half the 20-second timeout: a download that had to wait for the stalled reply
    // to time out would overshoot it, while a slow machine still has ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10))
        << "the download waited for the stalled reply's write timeout";
    ::close(fd);
}

// Runs every test above once per store, with the store's name at the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, ContentRoutes, ::testing::Values(Backend::local, Backend::s3), backend_name);

}  // namespace
}  // namespace folioark::api::testing
