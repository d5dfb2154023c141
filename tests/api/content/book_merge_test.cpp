// Attaching the files of other books and detaching one file into a new book, over HTTP: the
// answers carry the reloaded books, and the files stay readable through the content routes.

#include "content_fixture.hpp"

#include "media/cover/cover_store.hpp"
#include "service/books/book_object_turns.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

namespace folioark::api::testing {
namespace {

using ::testing::HasSubstr;

// Adds nothing to the fixture; it gives these tests their own suite name to instantiate over the
// storage backends.
class BookMerge : public ContentFixture {};

TEST_P(BookMerge, AttachMovesFilesAndDeletesEmptiedSources) {
    start(32, std::chrono::milliseconds(120000), false);
    // A fatal failure or a skip inside start() ends only start(), so the test has to leave by
    // itself when there is no application to talk to.
    if (!app_) return;
    const auto target = add_book("Target");
    const auto a = add_book("A");
    const auto b = add_book("B");
    add_file(target, {"t.epub", "T"});
    // The id is kept because a move leaves it unchanged: the same file is later fetched by it
    // under the target book.
    const auto fa = add_file(a, {"a.pdf", "A", false, "PDF"});
    add_file(b, {"b.epub", "B"});
    const auto body = fmt::format("{{\"sourceBookIds\":[{},{}],\"moveFiles\":true}}", a, b);
    auto got = get(fmt::format("/api/v1/books/{}/attach-file", target),
                   {"-X", "POST", "-H", "Content-Type: application/json", "--data", body});
    ASSERT_EQ(got.status, 200) << got.body;
    const auto answer = nlohmann::json::parse(got.body);
    // Array equality also checks order, so the ids must come back in the order in which the
    // sources were named.
    EXPECT_EQ(answer["deletedSourceBookIds"], nlohmann::json::array({a, b}));
    EXPECT_EQ(answer["updatedBook"]["id"], target);
    // Every file is read from the target now; the payloads did not move.
    auto moved = get(fmt::format("/api/v1/books/{}/files/{}/download", target, fa));
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body, "A");
    auto listed = get(fmt::format("/api/v1/books/{}/files", target));
    // The target's own t.epub plus a.pdf and b.epub.
    EXPECT_EQ(nlohmann::json::parse(listed.body).size(), 3u);
}

// A merge that empties a source deletes it, and a file's delete removes its row and payload:
// a writer that holds the book (a cover, a write-back of the file) ends first, and what it
// stored goes with the book or the file instead of staying behind.
TEST_P(BookMerge, RemovalsWaitForTheWritersOfWhatTheyRemove) {
    // The test itself plays the writer. It takes a share of the book's objects, starts the removal
    // on a second thread, waits until that is queued, stores an object, and only then lets go. An
    // object stored so late is missed by a removal that looks for what to delete before its turn
    // comes.
    start(32, std::chrono::milliseconds(120000), false);
    if (!app_) return;
    struct Bench {
        std::int64_t book = 0, file = 0;
    };
    const struct {
        const char* why;
        // Sets the books up; returns the book the writer holds and the file it rewrites.
        std::function<Bench()> arrange;
        std::function<std::string(const Bench&)> key;  // what the writer stores meanwhile
        // The first element is the path and the rest are curl arguments; the loop below takes them
        // apart.
        std::function<std::vector<std::string>(const Bench&, std::int64_t target)> request;
    } cases[] = {
        {"a merge that empties a source",
         [this] {
             const auto source = add_book("Source");
             return Bench{source, add_file(source, {"s.epub", "S"})};
         },
         [](const Bench& b) { return media::cover::book_cover_key(b.book, "jpg"); },
         [](const Bench& b, std::int64_t target) {
             return std::vector<std::string>{fmt::format("/api/v1/books/{}/attach-file", target), "-X", "POST", "-H",
                                             "Content-Type: application/json", "--data",
                                             fmt::format("{{\"sourceBookIds\":[{}]}}", b.book)};
         }},
        {"the delete of a book's further file",
         [this] {
             const auto book = add_book("Two files");
             // The main file stays behind, so this case deletes one file of a book that lives on,
             // while the first case removes the whole book.
             add_file(book, {"main.epub", "E"});
             return Bench{book, add_file(book, {"notes.pdf", "P", false, "PDF"})};
         },
         [](const Bench& b) { return core::blob::object_key_for_book_file(b.book, b.file, "notes.pdf"); },
         [](const Bench& b, std::int64_t) {
             return std::vector<std::string>{fmt::format("/api/v1/books/{}/files/{}", b.book, b.file), "-X", "DELETE"};
         }},
    };
    const auto target = add_book("Target");
    add_file(target, {"t.epub", "T"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto bench = c.arrange();
        // While this share is held, the removal of the same book cannot go ahead.
        auto share = app_->runtime().block_on(service::books::share_book_objects(bench.book));
        auto request = c.request(bench, target);
        const auto path = request.front();
        request.erase(request.begin());
        // Declared before the thread that writes it, and read only after the join.
        Fetched got;
        // The request blocks until the share is released, so it needs a thread of its own; sent
        // from this one, it would keep the release from being reached.
        std::thread removing([&] { got = get(path, request); });
        bool queued = false;
        // Polls for up to 15 seconds, 3000 rounds of 5 ms, until exactly one waiter is queued.
        // Writing before that would not show that the removal waits.
        for (int i = 0; i < 3000 && !queued; ++i) {
            queued = service::books::book_object_waiters(bench.book) == 1;
            if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Not a fatal assertion: returning here would destroy a thread that is still joinable,
        // which terminates the whole program.
        EXPECT_TRUE(queued) << "the removal did not wait for the writer";
        const auto key = c.key(bench);
        app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*blob_, key, "written meanwhile"));
        // Has to come before the join, which would otherwise wait for a request that is itself
        // waiting for this share.
        share.release();
        removing.join();
        EXPECT_EQ(got.status, 200) << got.body;
        // The key was written while the removal was queued, so its absence shows that the removal
        // took in what was stored up to its own turn.
        EXPECT_FALSE(app_->runtime().block_on(blob_->exists(key))) << key << " outlived what it belongs to";
    }
}

TEST_P(BookMerge, AttachRefusalChangesNothing) {
    start(32, std::chrono::milliseconds(120000), false);
    if (!app_) return;
    const auto target = add_book("Target");
    const auto a = add_book("A");
    const auto fa = add_file(a, {"a.epub", "A"});
    const auto other_library = insert("INSERT INTO library (name, icon) VALUES ('Other', 'book')");
    const auto foreign = add_book("F", other_library);
    // The acceptable source is named first, so a merge that moved files book by book would already
    // have taken a's file when it came to the foreign one. The download below shows that it did
    // not.
    auto got = get(fmt::format("/api/v1/books/{}/attach-file", target),
                   {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                    fmt::format("{{\"sourceBookIds\":[{},{}]}}", a, foreign)});
    EXPECT_EQ(got.status, 400);
    EXPECT_THAT(got.body, HasSubstr("All books must be in the same library"));
    auto still = get(fmt::format("/api/v1/books/{}/files/{}/download", a, fa));
    EXPECT_EQ(still.status, 200);
    // The list is empty as well, yet the answer is about the missing target.
    auto missing = get(fmt::format("/api/v1/books/{}/attach-file", 999999),
                       {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"sourceBookIds\":[]}"});
    EXPECT_EQ(missing.status, 404);
    EXPECT_THAT(missing.body, HasSubstr("Target book not found"));
    // An absent sourceBookIds is a body that fails validation, answered 422, unlike the empty list
    // above.
    auto no_body = get(fmt::format("/api/v1/books/{}/attach-file", target),
                       {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{}"});
    EXPECT_EQ(no_body.status, 422);

    // A book holds at most 100 files, each listed in every record of it: a merge past them moves
    // nothing, one to the bound is made, and a book at the bound takes no more.
    for (int i = 0; i < 98; ++i) add_file(target, {fmt::format("t{}.pdf", i), "T", false, "PDF", std::nullopt, true, false});
    const auto b = add_book("B");
    const auto fb = add_file(b, {"b.epub", "B"});
    const auto fb2 = add_file(b, {"b.pdf", "B", true, "PDF"});
    const auto attach = [&](const std::string& sources) {
        return get(fmt::format("/api/v1/books/{}/attach-file", target),
                   {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"sourceBookIds\":[" + sources + "]}"});
    };
    // Reads each file through its old book, which fails if even one of them was moved by the
    // refused merge. It can be called only before b is merged, as b's files belong to the target
    // after that.
    const auto kept_where_they_were = [&] {
        for (const auto& [book, file] : {std::pair{a, fa}, std::pair{b, fb}, std::pair{b, fb2}}) {
            EXPECT_EQ(get(fmt::format("/api/v1/books/{}/files/{}/download", book, file)).status, 200) << "a refused merge moved a file";
        }
    };
    const auto past = attach(fmt::format("{},{}", a, b));
    EXPECT_EQ(past.status, 409) << past.body;
    EXPECT_THAT(past.body, HasSubstr("A book holds at most 100 files"));
    kept_where_they_were();
    const auto to_the_bound = attach(std::to_string(b));
    EXPECT_EQ(to_the_bound.status, 200) << to_the_bound.body;
    // Counts the stored files instead of trusting the status alone.
    EXPECT_EQ(nlohmann::json::parse(get(fmt::format("/api/v1/books/{}/files", target)).body).size(), 100u);
    const auto at_the_bound = attach(std::to_string(a));
    EXPECT_EQ(at_the_bound.status, 409) << at_the_bound.body;
    EXPECT_EQ(get(fmt::format("/api/v1/books/{}/files/{}/download", a, fa)).status, 200) << "a refused merge moved a file";
}

TEST_P(BookMerge, DetachSplitsOneFileOff) {
    start(32, std::chrono::milliseconds(120000), false);
    if (!app_) return;
    const auto book = add_book("Source");
    const auto epub = add_file(book, {"main.epub", "E"});
    const auto notes = add_file(book, {"Travel Notes.pdf", "P", false, "PDF"});
    const auto path = [&](std::int64_t file) { return fmt::format("/api/v1/books/{}/files/{}/detach", book, file); };
    // Ends with --data, so the body pushed by args becomes its value. args works on a copy, which
    // keeps the list reusable for every call.
    const std::vector<std::string> json{"-X", "POST", "-H", "Content-Type: application/json", "--data"};
    auto args = [&](const std::string& body) {
        auto a = json;
        a.push_back(body);
        return a;
    };
    // The book has two files and the detach is still refused: what counts is the number of book
    // format files, and main.epub is the only one here.
    auto only_main = get(path(epub), args("{}"));
    EXPECT_EQ(only_main.status, 400);
    EXPECT_THAT(only_main.body, HasSubstr("Cannot detach the only book format file."));
    auto got = get(path(notes), args("{\"copyMetadata\":false}"));
    // Fatal, because the lines below read fields that only a successful answer has.
    ASSERT_EQ(got.status, 200) << got.body;
    const auto answer = nlohmann::json::parse(got.body);
    EXPECT_EQ(answer["sourceBook"]["id"], book);
    const auto new_book = answer["newBook"]["id"].get<std::int64_t>();
    EXPECT_NE(new_book, book);
    // With copyMetadata false the title comes from the file name without its extension, not from
    // "Source".
    EXPECT_EQ(answer["newBook"]["title"], "Travel Notes");
    // Asked for without a file id, so the detached PDF must now be what the new book serves as its
    // content.
    auto read = get(fmt::format("/api/v1/books/{}/content", new_book));
    EXPECT_EQ(read.body, "P");
    auto source = get(fmt::format("/api/v1/books/{}/content", book));
    EXPECT_EQ(source.body, "E");
    // The file keeps its id in the new book, so this reaches the rule about a book's only file
    // instead of ending in a 404.
    auto single = get(fmt::format("/api/v1/books/{}/files/{}/detach", new_book, notes), args("{}"));
    EXPECT_EQ(single.status, 400);
    EXPECT_THAT(single.body, HasSubstr("Cannot detach the only file from a book"));
    // The same id under the old book is not found any more, although the file still exists
    // elsewhere.
    auto elsewhere = get(path(notes), args("{}"));
    EXPECT_EQ(elsewhere.status, 404);
    EXPECT_THAT(elsewhere.body, HasSubstr("File not found on this book"));
}

// Runs each test of the suite twice, once on local storage and once on S3, with backend_name
// making the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, BookMerge, ::testing::Values(Backend::local, Backend::s3), backend_name);

}  // namespace
}  // namespace folioark::api::testing
