// The readers' side in a real browser: epub.js (npm epubjs) in headless Chromium opens a
// pandoc EPUB as an unpacked book through the EPUB file route with the token header, and an
// <audio> element loads, seeks in and plays an ffmpeg audiobook from the stream route.

#include "platform/crypto/crypto.hpp"
#include "../content/content_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class BrowserReaders : public ContentFixture {};

TEST_P(BrowserReaders, EpubJsOpensTheBookAndAudioSeeks) {
    const fs::path source(FOLIOARK_SOURCE_DIR);
    const auto script = source / "tests/e2e/readers/browser_readers.mjs";
    if (!fs::exists("/usr/bin/chromium")) FOLIOARK_PEER_MISSING("chromium is not installed (scripts/setup installs it)");
    if (!fs::exists(source / "tests/e2e/node_modules/puppeteer-core") || !fs::exists(source / "tests/e2e/node_modules/epubjs"))
        FOLIOARK_PEER_MISSING("puppeteer-core and epubjs are not installed (run scripts/setup)");
    start(32, std::chrono::milliseconds(120000), false);
    if (!app_) return;

    const auto dir = scratch_.path().string();
    auto made = run_process({"sh", "-c", "cd '" + dir + "' && printf '%% Browser Book\\n%% An Author\\n\\n# Chapter one\\n\\n"
                                         "The first words of the book.\\n\\n# Chapter two\\n\\nMore words.\\n' > b.md"
                                         " && pandoc b.md -o book.epub"
                                         " && ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=120 -c:a libmp3lame"
                                         " -b:a 64k book.mp3"},
                            std::nullopt, 120);
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("pandoc or ffmpeg could not make the books: " + made.err);
    const auto epub_book = add_book();
    const auto epub_bytes = read_file(scratch_.path() / "book.epub");
    add_file(epub_book, {"book.epub", epub_bytes, true, "EPUB", crypto::to_hex(crypto::sha256(epub_bytes))});
    const auto audio_book = add_book();
    add_file(audio_book, {"book.mp3", read_file(scratch_.path() / "book.mp3"), true, "AUDIOBOOK"});

    auto run = run_process({"node", script.string(), "http://127.0.0.1:" + std::to_string(app_->port()), admin_token_,
                            std::to_string(epub_book), std::to_string(audio_book)},
                           std::nullopt, 150);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto seen = nlohmann::json::parse(run.out.substr(run.out.rfind("\n{") == std::string::npos ? 0 : run.out.rfind("\n{") + 1));

    EXPECT_EQ(seen["epub"]["title"], "Browser Book") << seen.dump();
    EXPECT_EQ(seen["epub"]["toc"], nlohmann::json::parse(R"(["Chapter one","Chapter two"])")) << seen.dump();
    EXPECT_THAT(seen["epub"]["shownText"].get<std::string>(), HasSubstr("The first words of the book.")) << seen.dump();
    bool container = false;
    for (const auto& request : seen["epubRequests"]) {
        // What the reader requests itself carries the token; a chapter's frame may still ask
        // for a style sheet by its own link, which no header can reach.
        if (request["kind"] != "xhr" && request["kind"] != "fetch") continue;
        EXPECT_EQ(request["status"], 200) << request.dump();
        if (request["path"] == "META-INF/container.xml") container = true;
        if (request["path"].get<std::string>().ends_with(".xhtml")) {
            EXPECT_EQ(request["type"], "application/xhtml+xml");
        }
    }
    EXPECT_TRUE(container) << seen["epubRequests"].dump();

    EXPECT_NEAR(seen["audio"]["duration"].get<double>(), 120.0, 1.0) << seen.dump();
    EXPECT_NEAR(seen["audio"]["seekedTo"].get<double>(), 96.0, 1.0) << seen.dump();
    EXPECT_GE(seen["audio"]["playedFrom"].get<double>(), 95.0) << seen.dump();
    // The media element reads by ranges, and the server answers them as ranges.
    bool partial = false;
    for (const auto& reply : seen["audioReplies"]) {
        if (reply["status"] == 206 && !reply["range"].is_null()) partial = true;
    }
    EXPECT_TRUE(partial) << seen["audioReplies"].dump();
}

INSTANTIATE_TEST_SUITE_P(Backends, BrowserReaders, ::testing::Values(Backend::local), backend_name);

}  // namespace
}  // namespace folioark::api::testing
