// GET /api/v1/books/{id}/file-metadata: the main file's own metadata, read from a local copy of
// the payload (fetched through the content cache) by its format reader.

#include "content_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace folioark::api::testing {
namespace {

using ::testing::HasSubstr;

class FileMetadata : public ContentFixture {};

TEST_P(FileMetadata, ReadsTheMainFile) {
    start(32, std::chrono::milliseconds(120000), false);
    if (!app_) return;
    const auto md = scratch_.path() / "book.md";
    std::ofstream(md) << "# Chapter\n\nSome text.\n";
    const auto epub = scratch_.path() / "book.epub";
    auto made = run_process({"pandoc", md.string(), "-o", epub.string(), "--metadata", "title=Embedded Title",
                             "--metadata", "author=Jane Writer"});
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("pandoc could not make the EPUB: " + made.err);

    const auto book = add_book("Catalogue Title");
    add_file(book, {"notes.pdf", "not a pdf", false, "PDF"});
    add_file(book, {"book.epub", read_file(epub)});
    auto got = get(fmt::format("/api/v1/books/{}/file-metadata", book));
    ASSERT_EQ(got.status, 200) << got.body;
    const auto answer = nlohmann::json::parse(got.body);
    EXPECT_EQ(answer["bookId"], book);
    EXPECT_EQ(answer["title"], "Embedded Title");
    EXPECT_EQ(answer["authors"], nlohmann::json::array({"Jane Writer"}));

    const auto broken = add_book();
    add_file(broken, {"broken.epub", "this is no zip archive"});
    auto unreadable = get(fmt::format("/api/v1/books/{}/file-metadata", broken));
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_THAT(unreadable.body, HasSubstr("Could not read metadata from broken.epub: "));
    // The reader's words name the file it read, a cache copy under the data directory: the
    // answer names no server path.
    EXPECT_THAT(unreadable.body, ::testing::Not(HasSubstr(app_->dir().string()))) << unreadable.body;
    EXPECT_THAT(unreadable.body, ::testing::Not(HasSubstr("/cache/"))) << unreadable.body;

    const auto supplements = add_book();
    add_file(supplements, {"extra.pdf", "x", false, "PDF"});
    auto none = get(fmt::format("/api/v1/books/{}/file-metadata", supplements));
    EXPECT_EQ(none.status, 404);
    EXPECT_THAT(none.body, HasSubstr(fmt::format("Book {} has no file to read metadata from", supplements)));
}

INSTANTIATE_TEST_SUITE_P(Backends, FileMetadata, ::testing::Values(Backend::local, Backend::s3), backend_name);

}  // namespace
}  // namespace folioark::api::testing
