// Reader fonts over real HTTP on the local object store, with real TTF, OTF, WOFF and WOFF2
// files from Debian's fonts-font-awesome: formats told by magic number before extension,
// display names, the size limit and the quota, the right to add and remove fonts, and a store
// that refuses the file.

#include "core/blob/named_objects.hpp"
#include "reading_fixture.hpp"

#include "api/custom_fonts/custom_fonts.hpp"
#include "core/blob/recorded_object.hpp"
#include "support/peer.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace folioark::api::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path font_dir = "/usr/share/fonts-font-awesome/fonts";

// Binary mode and copying the whole stream buffer keep zero bytes and line ends as they are, which
// the byte and size comparisons need. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(FontNames, SanitizerKeepsLettersNumbersSpacesDashesAndUnderscores) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Plain Name-2_x", "Plain Name-2_x"}, {"My Font (Bold)!", "My Font Bold"}, {"font.ttf", "fontttf"},
        {"dir/sub\\name", "dirsubname"},     {"Ünïcode Ω", "Ünïcode Ω"},           {"明朝体", "明朝体"},
        {"Ⅻ² ٣", "Ⅻ² ٣"},                   {"***", ""},                          {"   ", "   "},
        {"a\u00a0b\tc\n", "abc"},            {"😀x", "x"},                         {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(custom_fonts::sanitize_font_name(in), out) << in;
}

// The last path component counts, and its extension starts after the last dot: "a/b/c.tar.woff2"
// gives "c.tar" and "woff2". A leading dot starts no extension, so ".ttf" is all stem. An empty
// name, a bare slash and a final ".." give no result at all, which the table marks by an empty
// stem.
TEST(FontNames, FileNamesSplitAsPaths) {
    struct Case {
        std::string name;
        std::optional<std::string> stem, ext;
    };
    for (const auto& c : std::vector<Case>{{"MyFont.OTF", "MyFont", "OTF"},
                                           {"a/b/c.tar.woff2", "c.tar", "woff2"},
                                           {".ttf", ".ttf", std::nullopt},
                                           {"noext", "noext", std::nullopt},
                                           {"dir/", "dir", std::nullopt},
                                           {"", std::nullopt, std::nullopt},
                                           {"/", std::nullopt, std::nullopt},
                                           {"a/..", std::nullopt, std::nullopt}}) {
        const auto parts = custom_fonts::split_file_name(c.name);
        EXPECT_EQ(parts.has_value(), c.stem.has_value()) << c.name;
        // A name without a result has no stem or extension to compare.
        if (!parts) continue;
        EXPECT_EQ(parts->stem, *c.stem) << c.name;
        EXPECT_EQ(parts->extension, c.ext) << c.name;
    }
    // With neither a chosen name nor a usable file name the fallback is "Font"; a chosen name wins
    // over the file name.
    EXPECT_EQ(custom_fonts::resolve_font_name(std::nullopt, "/"), "Font");
    EXPECT_EQ(custom_fonts::resolve_font_name("Chosen", "x.ttf"), "Chosen");
}

// Fixture for the font tests. It adds an account with the font right and helpers that look behind
// the API: one checks the object on disk, another reads the file name from the row. A test can
// thus check the answer, the store and the database separately.
class CustomFontsApi : public ReadingFixture {
protected:
    void SetUp() override {
        ReadingFixture::SetUp();
        // One file stands for the whole package; the other formats are read from the same folder.
        if (!fs::exists(font_dir / "fontawesome-webfont.woff2"))
            FOLIOARK_PEER_MISSING("fonts-font-awesome is not installed (scripts/setup installs it)");
        typesetter_id = app.add_user("typesetter", {"permission_manage_fonts"});
        typesetter = app.token_for(typesetter_id, "typesetter");
    }
    // -F parts as curl takes them.
    ReadingAnswer upload(const std::string& token, std::vector<std::string> parts) {
        std::vector<std::string> args;
        // Each part becomes two arguments, the flag and its value, so two parts give four
        // arguments in the order the caller listed them. Some tests depend on that order.
        for (auto& p : parts) args.insert(args.end(), {"-F", std::move(p)});
        return call("POST", "/api/v1/custom-fonts/upload", token, std::nullopt, std::move(args));
    }
    fs::path scratch(const std::string& name, const std::string& bytes) {
        const auto p = app.dir() / name;
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before the caller uploads it.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // The key is relative to the "store" folder in the test's own directory, for example
    // "fonts/7.ttf".
    bool stored(const std::string& key) { return core::blob::testing::holds_named_file(app.dir() / "store", key); }
    std::string stored_file_name(const ReadingAnswer& a) {
        // Blocking until the read is done keeps the captured answer alive for as long as the query
        // needs it.
        return app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
            return c.fetch_one<std::string>("SELECT file_name FROM custom_font WHERE id = ?", a.body["id"].get<std::int64_t>());
        }));
    }
    std::int64_t typesetter_id = 0;
    std::string typesetter;
};

TEST_F(CustomFontsApi, RealFontsOfEveryFormatAreStoredAndServed) {
    struct Case {
        std::string file, sent_name, format, ext, content_type;
    };
    const std::vector<Case> cases{
        {"fontawesome-webfont.ttf", "Awesome.ttf", "TTF", "ttf", "font/ttf"},
        {"FontAwesome.otf", "MyFont.OTF", "OTF", "otf", "font/otf"},
        {"fontawesome-webfont.woff", "web.woff", "WOFF", "woff", "font/woff"},
        {"fontawesome-webfont.woff2", "web2.woff2", "WOFF2", "woff2", "font/woff2"},
    };
    for (const auto& c : cases) {
        const auto bytes = slurp(font_dir / c.file);
        // The part after "filename=" replaces the name on disk, so the server sees the sent name
        // with the real file's bytes.
        const auto a = upload(typesetter, {"file=@" + (font_dir / c.file).string() + ";filename=" + c.sent_name});
        ASSERT_EQ(a.status, 200) << c.file << a.text;
        const auto id = a.body["id"].get<std::int64_t>();
        EXPECT_EQ(a.body["format"], c.format) << c.file;
        EXPECT_EQ(a.body["fileSize"], bytes.size()) << c.file;
        EXPECT_EQ(a.body["originalFileName"], c.sent_name) << c.file;
        // No name is sent with the form, so the display name is the sent file name up to its last
        // dot: "MyFont.OTF" becomes "MyFont".
        EXPECT_EQ(a.body["fontName"], c.sent_name.substr(0, c.sent_name.rfind('.'))) << c.file;
        // The object key is built from the row's id and the lower-case extension of the format,
        // not from the file name kept in the row.
        EXPECT_TRUE(stored("fonts/" + std::to_string(id) + "." + c.ext)) << c.file;
        // The row's file name is a random version 4 UUID with the extension in lower case:
        // "MyFont.OTF" ends in ".otf" here. The client's own name lives on only as the original
        // file name.
        EXPECT_THAT(stored_file_name(a), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                                 "[0-9a-f]{12}\\." + c.ext));
        // The reader's font loader sends the token in the query.
        const auto file = call("GET", "/api/v1/custom-fonts/" + std::to_string(id) + "/file?token=" + reader, "");
        ASSERT_EQ(file.status, 200) << c.file;
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary file.
        EXPECT_TRUE(file.text == bytes) << c.file;
        EXPECT_THAT(file.headers, ::testing::HasSubstr("content-type: " + c.content_type));
        EXPECT_THAT(file.headers, ::testing::HasSubstr("content-disposition: inline"));
        // This header tells browsers to keep to the declared type and not guess one from the
        // content.
        EXPECT_THAT(file.headers, ::testing::HasSubstr("x-content-type-options: nosniff"));
    }
    const auto list = call("GET", "/api/v1/custom-fonts", reader);
    ASSERT_EQ(list.body.size(), 4u);
    // The order of fields is checked in the raw text, because nlohmann::json sorts the keys of an
    // object when it parses it.
    EXPECT_THAT(list.text, ::testing::StartsWith(R"([{"id":)"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : list.body[0].items()) keys.push_back(k);
    EXPECT_EQ(keys.size(), 6u);
    // The generated file name stays internal; clients fetch a font by its id.
    EXPECT_FALSE(list.body[0].contains("fileName"));
    EXPECT_THAT(list.text, ::testing::HasSubstr(R"(,"fontName":)"));
}

// The detected format sets the answer's format and the object's extension, while the row's file
// name keeps the extension that was sent. TrueType bytes sent as "a.otf" give format TTF and an
// object ending in ".ttf", but a row file name ending in ".otf". An extension alone is not enough:
// the page named "evil.ttf" is refused.
TEST_F(CustomFontsApi, MagicNumberDecidesBeforeTheExtension) {
    const auto ttf = slurp(font_dir / "fontawesome-webfont.ttf");
    const auto woff2 = slurp(font_dir / "fontawesome-webfont.woff2");
    struct Case {
        std::string why, bytes, sent_name;
        int status;
        std::string format, object_ext, stored_suffix, display;
    };
    // For a file sent as ".ttf" the whole name is the stem, so there is no extension: the row's
    // file name ends in a bare dot, and the display name loses its dot and becomes "ttf". The
    // Apple case swaps only the first four bytes, so the rest is still the real font and the size
    // is unchanged.
    const std::vector<Case> cases{
        {"TrueType bytes named .otf", ttf, "a.otf", 200, "TTF", "ttf", ".otf", "a"},
        {"WOFF2 bytes named .bin", woff2, "font.bin", 200, "WOFF2", "woff2", ".bin", "font"},
        {"nothing a font begins with, named .bin", "MZ\x90\x00 not a font", "font.bin", 400, "", "", "", ""},
        {"an empty file named .ttf", "", "x.ttf", 400, "", "", "", ""},
        {"three bytes named .woff", "abc", "x.WOFF", 400, "", "", "", ""},
        {"a page named .ttf, which would be served as a font", "<html><script>alert(1)</script></html>", "evil.ttf", 400,
         "", "", "", ""},
        {"the Apple TrueType tag", "true" + ttf.substr(4), "mac.ttf", 200, "TTF", "ttf", ".ttf", "mac"},
        {"no extension, known by its magic", ttf, ".ttf", 200, "TTF", "ttf", ".", "ttf"},
        {"no extension and no magic", "abcdef", ".ttf", 400, "", "", "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own file on disk; the name under test is the one sent
        // with the form.
        const auto path = scratch("upload" + std::to_string(++n), c.bytes);
        const auto a = upload(typesetter, {"file=@" + path.string() + ";filename=" + c.sent_name});
        ASSERT_EQ(a.status, c.status) << c.why << ": " << a.text;
        // A refused upload carries only a message, so the checks on font fields below do not apply
        // to it.
        if (c.status != 200) {
            EXPECT_EQ(a.body["message"], "Unsupported font format. Use .ttf, .otf, .woff, or .woff2") << c.why;
            continue;
        }
        EXPECT_EQ(a.body["format"], c.format) << c.why;
        EXPECT_EQ(a.body["fontName"], c.display) << c.why;
        EXPECT_EQ(a.body["fileSize"], c.bytes.size()) << c.why;
        EXPECT_TRUE(stored("fonts/" + std::to_string(a.body["id"].get<std::int64_t>()) + "." + c.object_ext)) << c.why;
        EXPECT_THAT(stored_file_name(a), ::testing::EndsWith(c.stored_suffix)) << c.why;
    }
    // Four of the nine cases are accepted, so the five refusals left no row behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM custom_font"), 4);
}

TEST_F(CustomFontsApi, DisplayNamesComeFromTheFormOrTheFileName) {
    const auto ttf = (font_dir / "fontawesome-webfont.ttf").string();
    struct Case {
        std::string why;
        std::vector<std::string> parts;
        std::string display, original;
    };
    // The name may come before or after the file. "***" is cleaned to nothing and falls back to
    // "Font", not to the file name. With "file=<" curl sends the content as a plain field without
    // a file name, and the server then takes "font.ttf", hence the display name "font".
    const std::vector<Case> cases{
        {"chosen name, cleaned", {"file=@" + ttf, "fontName=My Font (Bold)!"}, "My Font Bold", "fontawesome-webfont.ttf"},
        {"nothing left of it", {"fontName=***", "file=@" + ttf}, "Font", "fontawesome-webfont.ttf"},
        {"letters of any script", {"file=@" + ttf, "fontName=Ünïcode Ω"}, "Ünïcode Ω", "fontawesome-webfont.ttf"},
        {"a later empty name keeps the earlier", {"fontName=A", "file=@" + ttf, "fontName="}, "A", "fontawesome-webfont.ttf"},
        {"no file name at all", {"file=<" + ttf}, "font", "font.ttf"},
        {"the last file wins", {"file=@" + ttf + ";filename=first.ttf", "file=@" + ttf + ";filename=Second.ttf"},
         "Second", "Second.ttf"},
        {"other parts are skipped", {"note=hello", "file=@" + ttf + ";filename=x.ttf"}, "x", "x.ttf"},
    };
    for (const auto& c : cases) {
        const auto a = upload(typesetter, c.parts);
        ASSERT_EQ(a.status, 200) << c.why << ": " << a.text;
        EXPECT_EQ(a.body["fontName"], c.display) << c.why;
        EXPECT_EQ(a.body["originalFileName"], c.original) << c.why;
    }
    const auto no_file = upload(typesetter, {"fontName=Only"});
    EXPECT_EQ(no_file.status, 400);
    EXPECT_EQ(no_file.body["message"], "No font file provided");
    // A JSON body has no boundary, so it is refused before any part is read. That answer is plain
    // text, which is why the text and not a message field is compared.
    const auto not_multipart = call("POST", "/api/v1/custom-fonts/upload", typesetter, "{}");
    EXPECT_EQ(not_multipart.status, 400);
    EXPECT_EQ(not_multipart.text, "Invalid `boundary` for `multipart/form-data` request");
}

TEST_F(CustomFontsApi, SizeLimitIsFiveMebibytes) {
    // The length is given because the literal starts with a zero byte; without it the string would
    // be empty. These four bytes open a TrueType file, so the format check passes and only the
    // size decides.
    std::string bytes("\x00\x01\x00\x00", 4);
    bytes.resize(custom_fonts::max_font_bytes, 'x');
    // Pins the constant to 5 * 1024 * 1024, so a change of the limit shows up here and not only in
    // the uploads below.
    ASSERT_EQ(bytes.size(), 5242880u);
    const auto exact = scratch("exact.ttf", bytes);
    // One byte over the limit, 5242881 in all, which makes the limit itself the largest size
    // accepted.
    const auto over = scratch("over.ttf", bytes + "x");
    const auto fits = upload(typesetter, {"file=@" + exact.string()});
    ASSERT_EQ(fits.status, 200) << fits.text;
    EXPECT_EQ(fits.body["fileSize"], 5242880);
    const auto refused = upload(typesetter, {"file=@" + over.string()});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["message"], "Font file too large (max 5 MB)");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM custom_font"), 1);
}

TEST_F(CustomFontsApi, QuotaOfFiftyIsCheckedBeforeTheBody) {
    // The 49 rows go straight into the table without any objects in the store, so it is rows that
    // the quota counts.
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49) INSERT INTO custom_font "
             "(font_name, file_name, original_file_name, format, file_size) SELECT 'F' || i, 'f', 'f.ttf', 'TTF', 1 FROM n");
    const auto ttf = (font_dir / "fontawesome-webfont.ttf").string();
    // This is the fiftieth font and still fits; the next one is refused.
    ASSERT_EQ(upload(typesetter, {"file=@" + ttf}).status, 200);
    const auto full = upload(typesetter, {"file=@" + ttf});
    EXPECT_EQ(full.status, 400);
    EXPECT_EQ(full.body["message"], "Font quota exceeded (max 50)");
    // Even a body that is no form at all, once it names a boundary.
    const auto malformed = call("POST", "/api/v1/custom-fonts/upload", typesetter, std::nullopt,
                                {"-H", "Content-Type: multipart/form-data; boundary=zz", "--data-binary", "garbage"});
    EXPECT_EQ(malformed.body["message"], "Font quota exceeded (max 50)");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM custom_font"), 50);
}

TEST_F(CustomFontsApi, AddingAndRemovingNeedTheFontRight) {
    const auto ttf = (font_dir / "fontawesome-webfont.ttf").string();
    // The font belongs to none of the accounts tried below, so reading it shows that fonts are
    // shared by all who are signed in.
    const auto made = upload(admin, {"file=@" + ttf});
    ASSERT_EQ(made.status, 200) << made.text;
    const auto id = std::to_string(made.body["id"].get<std::int64_t>());
    struct Case {
        std::string why, method, path, token;
        int status;
    };
    // The id "abc" gives 401 without a token and 400 with one, so sign-in is checked before the id
    // is parsed.
    const std::vector<Case> cases{
        {"anonymous list", "GET", "/api/v1/custom-fonts", "", 401},
        {"anonymous file", "GET", "/api/v1/custom-fonts/abc/file", "", 401},
        {"anyone signed in lists", "GET", "/api/v1/custom-fonts", other, 200},
        {"anyone signed in fetches", "GET", "/api/v1/custom-fonts/" + id + "/file", other, 200},
        {"an id that is no number", "GET", "/api/v1/custom-fonts/abc/file", other, 400},
        {"no right to delete", "DELETE", "/api/v1/custom-fonts/" + id, other, 403},
        {"anonymous delete", "DELETE", "/api/v1/custom-fonts/" + id, "", 401},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.path, c.token).status, c.status) << c.why;
    // The file is a valid font, so only the missing right can cause this refusal.
    const auto refused = upload(reader, {"file=@" + ttf});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body["message"], "No permission to manage fonts");
    // Only the admin's font is there: the refused upload added nothing and the refused deletes
    // removed nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM custom_font"), 1);
    // The same file passes with the right, which rules out the file as the reason for the refusal
    // above.
    EXPECT_EQ(upload(typesetter, {"file=@" + ttf}).status, 200);
}

TEST_F(CustomFontsApi, DeleteRemovesTheRowAndEveryExtensionsObject) {
    const auto made = upload(typesetter, {"file=@" + (font_dir / "fontawesome-webfont.woff2").string()});
    const auto id = std::to_string(made.body["id"].get<std::int64_t>());
    // Plants a second object under the same id with an extension that does not fit the row's WOFF2
    // format. A delete that removed only the row's own object would leave it behind.
    app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*app.state().blob, "fonts/" + id + ".ttf", "stray"));
    ASSERT_TRUE(stored("fonts/" + id + ".woff2"));
    const auto gone = call("DELETE", "/api/v1/custom-fonts/" + id, typesetter);
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.text, "");
    EXPECT_FALSE(stored("fonts/" + id + ".woff2"));
    EXPECT_FALSE(stored("fonts/" + id + ".ttf"));
    // A second delete is answered as not found, so a client that repeats a delete must expect
    // that.
    EXPECT_EQ(call("DELETE", "/api/v1/custom-fonts/" + id, typesetter).body["message"], "Font not found");
    EXPECT_EQ(call("GET", "/api/v1/custom-fonts/" + id + "/file", reader).body["message"], "Font not found");

    // A row whose file is missing is listed but its file is not found.
    app.exec("INSERT INTO custom_font (id, font_name, file_name, original_file_name, format, file_size) "
             "VALUES (8, 'x', 'x', 'x.ttf', 'ttf', 1)");
    EXPECT_EQ(call("GET", "/api/v1/custom-fonts/8/file", reader).body["message"], "Font file not found in storage");
    // An object no record names is taken only when it is the row's font (its size and format):
    // bytes of another size, or of the size but no font, are not served as the font.
    for (const std::string held : {"bytes", "b"}) {
        app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*app.state().blob, "fonts/8.ttf", held));
        EXPECT_EQ(call("GET", "/api/v1/custom-fonts/8/file", reader).body["message"], "Font file not found in storage");
    }
    // An unknown format text is looked for under .ttf and served as bytes.
    app.runtime().block_on(core::blob::put_recorded(app.db(), *app.state().blob, "fonts/8.ttf", "bytes", std::nullopt, "font",
                                                    core::blob::RecordingCheck::font(8)));
    // Uploads report their format as "TTF", so the lower-case "ttf" in this row is the unknown
    // text. The five bytes are served although the row says one, because the object is now
    // recorded for font 8.
    EXPECT_THAT(call("GET", "/api/v1/custom-fonts/8/file", reader).headers,
                ::testing::HasSubstr("content-type: application/octet-stream"));
}

TEST_F(CustomFontsApi, StoreThatRefusesTheFileLeavesNoRow) {
    // A file where the fonts folder should be: every put under "fonts/" fails.
    fs::create_directories(app.dir() / "store");
    // The stream is closed at the end of this statement, so the blocking file exists before the
    // upload starts.
    std::ofstream(app.dir() / "store" / "fonts") << "in the way";
    // The capture has to be in place before the upload, or the event counted below would be
    // missed.
    LogCapture logs;
    // The font is a real one and the account has the right, so the failure can only come from the
    // store.
    const auto a = upload(typesetter, {"file=@" + (font_dir / "fontawesome-webfont.ttf").string()});
    // Answered as the store's failure, as every other write into the store answers it.
    EXPECT_EQ(a.status, 502) << a.text;
    EXPECT_EQ(a.body["message"], "Storage backend error") << a.text;
    // The object key contains the row's id, so a failed put could leave a row without a file. None
    // may remain, or the list would offer a font that cannot be fetched.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM custom_font"), 0);
    std::size_t errors = 0;
    for (const auto& e : logs.events()) {
        // Both message and target must match, so other events logged during the request do not
        // count. One failed upload must be reported exactly once.
        if (e.message == "Failed to store font file" && e.target == "folioark_api::custom_fonts") ++errors;
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(call("GET", "/api/v1/custom-fonts", reader).text, "[]");
}

}  // namespace
}  // namespace folioark::api::testing
