// A stored EPUB whose chapter nests <div> 300,000 deep, reached through the device routes on
// loopback: the KOReader progress upload mirrored into the web reader, the web reader's
// position pushed back to KOReader, and a Kobo highlight upload that carries only the device
// id. Each walk over that chapter once recursed per element and ended the server.

#include "core/auth/koreader_key.hpp"
#include "core/repository/book_file.hpp"
#include "platform/crypto/crypto.hpp"
#include "service/content/content_resolver.hpp"
#include "../router/app_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace folioark::api::testing::deep_chapter_routes {
namespace {

namespace fs = std::filesystem;

constexpr int deep_levels = 300'000;

// The EPUB, written by Python's zipfile: its one chapter holds the deep <div>s, a Kobo span at
// the bottom, and a paragraph after them.
std::string deep_epub(const fs::path& dir) {
    const fs::path target = dir / "deep.epub";
    const std::string script = R"(import sys, zipfile
levels = int(sys.argv[2])
chapter = ('<?xml version="1.0" encoding="utf-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml"><head><title>c1</title>'
           '</head><body>' + '<div>' * levels + '<span class="koboSpan" id="kobo.1.1">deep words</span>' +
           '</div>' * levels + '<p>after the depth</p></body></html>')
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('mimetype', 'application/epub+zip', compress_type=zipfile.ZIP_STORED)
    z.writestr('META-INF/container.xml', '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>')
    z.writestr('content.opf', '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">deep</dc:identifier><dc:title>Deep</dc:title></metadata><manifest><item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c1"/></spine></package>')
    z.writestr('c1.xhtml', chapter)
)";
    const auto made = run_process({"python3", "-c", script, target.string(), std::to_string(deep_levels)});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    std::ifstream in(target, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Answer {
    int status = 0;
    std::string body;
};

class DeepChapterRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        fx.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b');"
            "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1);"
            "INSERT INTO book_metadata (book_id, title) VALUES (1, 'Deep');"
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, book_type, is_book, current_hash) "
            "VALUES (1, 1, 'deep.epub', '', 'EPUB', 1, 'deep-document');");
        user = fx.add_user("reader", {"permission_sync_kobo", "permission_sync_koreader"});
        token = fx.token_for(user, "reader");
        const auto id = std::to_string(user);
        fx.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + id + ", 1)");
        // The device was bound by a call with the reader's Kobo token, while sync is on.
        fx.exec("INSERT INTO kobo_user_settings (user_id, token) VALUES (" + id + ", 'deep-kobo-token')");
        fx.exec("INSERT INTO kobo_device (hardware_id, user_id) VALUES ('deep-device', " + id + ")");
        fx.exec("INSERT INTO koreader_user (username, password, password_md5, sync_enabled, sync_with_folioark_reader, "
                "folioark_user_id) VALUES ('kr', '', '" + core::auth::koreader_key_for_storage("pass") + "', 1, 1, " + id +
                ")");
        const auto file = fx.runtime().block_on(
            fx.db().read([](core::db::Connection& c) { return core::repository::book_file::find_by_id(c, 1); }));
        ASSERT_TRUE(file);
        const auto payload = deep_epub(fx.dir());
        // The catalogue records the payload's SHA-256, which KOReader's document id is too.
        document = crypto::to_hex(crypto::sha256(payload));
        fx.exec("UPDATE book_file SET current_hash = '" + document + "' WHERE id = 1");
        fx.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*fx.state().blob, folioark::core::blob::payload_key_of(*file), payload));
    }

    Answer send(const std::string& method, const std::string& path, const std::string& body,
                std::vector<std::string> headers) {
        std::vector<std::string> args{"-X", method, fx.url(path), "-w", "\n%{http_code}", "--data-binary", body,
                                      "-H", "Content-Type: application/json"};
        for (auto& h : headers) args.insert(args.end(), {"-H", std::move(h)});
        const auto out = curl(args).out;
        const auto nl = out.rfind('\n');
        if (nl == std::string::npos) return {};
        return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
    }
    std::vector<std::string> koreader_headers() const {
        return {"x-auth-user: kr", "x-auth-key: " + crypto::to_hex(crypto::md5("pass")), "Accept: application/vnd.koreader.v1+json"};
    }
    std::optional<std::string> text(const std::string& sql) {
        return fx.runtime().block_on(
            fx.db().read([sql](core::db::Connection& c) { return c.fetch_one<std::optional<std::string>>(sql); }));
    }

    AppFixture fx{"*", 4000, true};
    std::int64_t user = 0;
    std::string token;
    std::string document;
};

TEST_F(DeepChapterRoutes, KoreaderProgressIsMirroredBothWays) {
    const auto put = send("PUT", "/api/koreader/syncs/progress",
                          R"({"document":")" + document + R"(","progress":"/body/DocFragment[1]/body/div/text().3",)"
                          R"("percentage":0.5,"device":"KOReader","device_id":"k-1"})",
                          koreader_headers());
    ASSERT_EQ(put.status, 200) << put.body;
    // The first <div> has no text of its own: the web reader's position ends at the element.
    EXPECT_EQ(text("SELECT epub_progress FROM user_book_progress WHERE book_id = 1"), "epubcfi(/6/2!/4/2)");

    // The web reader's position ten <div>s down goes back to KOReader as an XPointer.
    std::string deep_cfi = "epubcfi(/6/2!/4";
    for (int i = 0; i < 10; ++i) deep_cfi += "/2";
    deep_cfi += "/1:2)";
    const auto saved = send("POST", "/api/v1/books/progress",
                            R"({"bookId":1,"fileProgress":{"bookFileId":1,"positionData":")" + deep_cfi +
                                R"(","positionHref":"c1.xhtml","progressPercent":40}})",
                            {"Authorization: Bearer " + token});
    ASSERT_EQ(saved.status, 204) << saved.body;
    const auto got = send("GET", "/api/koreader/syncs/progress/" + document, "", koreader_headers());
    ASSERT_EQ(got.status, 200) << got.body;
    const auto answer = nlohmann::json::parse(got.body);
    const std::string progress = answer.value("progress", "");
    EXPECT_TRUE(progress.starts_with("/body/DocFragment[1]/body/div[1]/div[1]/div[1]")) << got.body;
    EXPECT_EQ(answer["percentage"], 0.4);
}

TEST_F(DeepChapterRoutes, KoboHighlightsAnchorInsideAndAfterTheDeepPart) {
    const std::string patch = R"({"updatedAnnotations":[
        {"id":"after","highlightedText":"after the depth","highlightColor":"Yellow",
         "location":{"span":{"chapterFilename":"c1.xhtml","chapterProgress":0.99}}},
        {"id":"inside","highlightedText":"deep words","highlightColor":"Yellow",
         "location":{"span":{"chapterFilename":"c1.xhtml","chapterProgress":0.5,"startPath":"span#kobo\\.1\\.1"}}}]})";
    // No token and no bearer: the device id is the only credential this call carries.
    const auto sent = send("PATCH", "/api/v3/content/1/annotations", patch, {"X-Kobo-DeviceId: deep-device"});
    EXPECT_EQ(sent.status, 204) << sent.body;
    EXPECT_EQ(text("SELECT cfi FROM annotation WHERE external_id = 'after'"), "epubcfi(/6/2!/4/4,/1:0,/1:15)");
    const auto inside = text("SELECT cfi FROM annotation WHERE external_id = 'inside'");
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->starts_with("epubcfi(/6/2!/4/2/2/2/2/")) << *inside;
    EXPECT_TRUE(inside->ends_with(",/1:0,/1:10)")) << *inside;
}

// JSON bodies from devices and clients nested 300,000 deep: every reader refuses them with a
// client error, and the server answers the next call.
TEST_F(DeepChapterRoutes, BodiesNestedFarPastAnySaneDepthAreRefused) {
    const auto body_file = fx.dir() / "deep.json";
    {
        std::ofstream out(body_file, std::ios::binary);
        // In a member the readers do not know: they skip it, and skipping is bounded as well.
        out << R"({"document":")" << document << R"(","extra":)" << std::string(deep_levels, '[') << std::string(deep_levels, ']')
            << "}";
    }
    const auto send_file = [&](const std::string& method, const std::string& path, std::vector<std::string> headers) {
        return send(method, path, "@" + body_file.string(), std::move(headers));
    };
    const auto koreader = send_file("PUT", "/api/koreader/syncs/progress", koreader_headers());
    EXPECT_EQ(koreader.status, 400) << koreader.body.substr(0, 300);
    EXPECT_NE(koreader.body.find("recursion limit exceeded"), std::string::npos) << koreader.body.substr(0, 300);
    const auto web = send_file("POST", "/api/v1/books/progress", {"Authorization: Bearer " + token});
    EXPECT_EQ(web.status, 400) << web.body.substr(0, 300);
    EXPECT_NE(web.body.find("recursion limit exceeded"), std::string::npos) << web.body.substr(0, 300);
    // The Kobo reading services take what they cannot read without an error, as a device expects.
    EXPECT_EQ(send_file("PATCH", "/api/v3/content/1/annotations", {"X-Kobo-DeviceId: deep-device"}).status, 204);

    // Still up, and nothing was stored.
    const auto after = send("GET", "/api/koreader/syncs/progress/" + document, "", koreader_headers());
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, R"({"document":")" + document + R"("})");
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM annotation"), "0");
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM user_book_progress"), "0");
}

}  // namespace
}  // namespace folioark::api::testing::deep_chapter_routes
