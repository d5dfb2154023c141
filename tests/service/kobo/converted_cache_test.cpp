// The converted-file cache and the artifact builder: names that change with every input of a
// conversion, the step plan, the converter run (exact arguments, its environment, failures,
// no output, the time limit) through a stub converter of our own, and one build per name.

#include "service/kobo/converted_cache.hpp"
#include "service/kobo/conversion.hpp"

#include "core/repository/app_settings.hpp"
#include "core/repository/store_fixture.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/crypto/crypto.hpp"
#include "service/kobo/kobo_files.hpp"
#include "platform/runtime/file_work.hpp"
#include "support/held_file_share.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>

namespace folioark::service::kobo::converted_cache {
namespace {

namespace fs = std::filesystem;
namespace files = testing::kobo_files;
using models::enums::BookFileType;
using repository::book_file::BookFileRow;

// Checks the artifact builder at two levels: the pure functions for the key, the file name and the
// step plan are called on plain rows, and the fixture tests run whole builds in a temporary store.
// The row made here is their common input, so a test changes just the fields it is about. In the
// fixture a script runs as the converter, takes its mode from stub.json and logs its conversions;
// tests then compare served bytes, log lines and the files left in the cache. A name that has been
// built is reused, so a test that needs a second build passes a new name.
BookFileRow epub_row() {
    BookFileRow row;
    row.id = 42;
    row.book_id = 7;
    row.book_type = BookFileType::Epub;
    row.file_name = "Dune.epub";
    row.current_hash = "abc";
    row.file_size_kb = 2048;
    return row;
}

TEST(ConversionKey, EveryFieldInOrder) {
    auto row = epub_row();
    // The last argument is the plan as {do_cbx, do_kepub}. Both flags close the key, so another
    // plan for the same file gives another name.
    const std::string key = conversion_key(row, {}, "v4.0.4", {false, true});
    // Starting from a std::string makes each + append, which keeps every '\0' as a separator.
    // Written inside one literal, the text would end at the first NUL when converted.
    const std::string expected = std::string("v1") + '\0' + "file_id=42" + '\0' + "book_id=7" + '\0' + "type=EPUB" + '\0' +
                                 "name=Dune.epub" + '\0' + "archive=" + '\0' + "hash=abc" + '\0' + "kepubify=v4.0.4" +
                                 '\0' + "convert_to_kepub=true" + '\0' + "conversion_limit_in_mb=100" + '\0' +
                                 "force_enable_hyphenation=false" + '\0' + "conversion_image_compression_percentage=85" +
                                 '\0' + "convert_cbx_to_epub=false" + '\0' + "conversion_limit_in_mb_for_cbx=100" + '\0' +
                                 "do_cbx=false" + '\0' + "do_kepub=true";
    EXPECT_EQ(key, expected);
    // The digest covers the whole key, while the file id stays readable in front: id 42 gives
    // "42-", 64 hex digits and the suffix.
    EXPECT_EQ(artifact_file_name(row, {}, "v4.0.4", {false, true}),
              "42-" + crypto::to_hex(crypto::sha256(expected)) + ".kepub.epub");
    // A hash that is not set and one that is set but empty must give different keys. The NUL at
    // the end of each searched text pins the whole value; "hash=" alone would also be found in
    // front of "nohash".
    row.current_hash.reset();
    EXPECT_NE(conversion_key(row, {}, "v", {}).find(std::string("hash=nohash") + '\0'), std::string::npos);
    row.current_hash = "";
    EXPECT_NE(conversion_key(row, {}, "v", {}).find(std::string("hash=") + '\0'), std::string::npos);
}

TEST(ConversionKey, WhatChangesTheName) {
    const auto row = epub_row();
    const models::KoboSettings base;
    const auto name = [&](const models::KoboSettings& s, std::string_view version = "v1.0") {
        return artifact_file_name(row, s, version, {false, true});
    };
    EXPECT_EQ(name(base), name(base));
    auto no_forward = base;
    no_forward.forward_to_kobo_store = false;
    // Forwarding is not among the fields of the key, so changing it keeps the artifacts that were
    // already built.
    EXPECT_EQ(name(no_forward), name(base));
    auto quality = base;
    quality.conversion_image_compression_percentage = 80;  // also for an EPUB that has no pictures re-encoded
    EXPECT_NE(name(quality), name(base));
    auto hyphen = base;
    hyphen.force_enable_hyphenation = true;
    EXPECT_NE(name(hyphen), name(base));
    // The converter's version is part of the key: after an upgrade, output of the earlier version
    // is no longer found under the new name.
    EXPECT_NE(name(base, "v1.1"), name(base));
    auto rehashed = row;
    rehashed.current_hash = "abd";
    EXPECT_NE(artifact_file_name(rehashed, base, "v1.0", {false, true}), name(base));
}

TEST(PlanConversion, TypesSizesAndSettings) {
    struct Case {
        const char* why;
        BookFileType type;
        std::optional<std::int64_t> size_kb;
        bool fixed_layout;
        models::KoboSettings settings;
        ConversionPlan plan;
    };
    models::KoboSettings cbx_on;
    cbx_on.convert_cbx_to_epub = true;
    // Copied from cbx_on, so comics stay switched on and the KEPUB switch is the one difference.
    models::KoboSettings cbx_only = cbx_on;
    cbx_only.convert_to_kepub = false;
    models::KoboSettings kepub_off;
    kepub_off.convert_to_kepub = false;
    models::KoboSettings small_kepub = cbx_on;
    small_kepub.conversion_limit_in_mb = 1;
    // Sizes are cut down to whole megabytes before they meet the limit of 100: 103,423 / 1024
    // gives 100 and passes, 103,424 / 1024 gives 101 and does not. In the comic case with
    // small_kepub, 2048 KB is 2 MB against a KEPUB limit of 1, so the comic step stays and the
    // KEPUB step is dropped.
    const Case cases[] = {
        {"epub at the limit after truncation", BookFileType::Epub, 103'423, false, {}, {false, true}},
        {"epub one megabyte over", BookFileType::Epub, 103'424, false, {}, {false, false}},
        {"fixed layout", BookFileType::Epub, 10, true, {}, {false, false}},
        {"kepub off", BookFileType::Epub, 10, false, kepub_off, {false, false}},
        {"no recorded size", BookFileType::Epub, std::nullopt, false, {}, {false, false}},
        {"comic while comics are off", BookFileType::Cbx, 10, false, {}, {false, false}},
        {"comic to kepub", BookFileType::Cbx, 10, false, cbx_on, {true, true}},
        {"comic to plain epub", BookFileType::Cbx, 10, false, cbx_only, {true, false}},
        {"comic too large for kepub", BookFileType::Cbx, 2048, false, small_kepub, {true, false}},
        {"pdf", BookFileType::Pdf, 10, false, cbx_on, {false, false}},
    };
    for (const auto& c : cases) {
        // A fresh row for each case keeps a fixed layout or a missing size from leaking into the
        // next one.
        BookFileRow row = epub_row();
        row.book_type = c.type;
        row.file_size_kb = c.size_kb;
        row.fixed_layout = c.fixed_layout;
        const auto plan = plan_conversion(row, c.settings);
        EXPECT_EQ(plan.do_cbx, c.plan.do_cbx) << c.why;
        EXPECT_EQ(plan.do_kepub, c.plan.do_kepub) << c.why;
    }
}

// Gives each test a database, a cache root that does not exist yet, a private copy of the stub
// converter and a request ready to convert one EPUB to KEPUB. Tests change the request or the
// stub's mode and then call artifact().
class KoboArtifacts : public repository::testing::StoreTest {
protected:
    fs::path root;
    fs::path stub_dir;
    fs::path log_path;

    void SetUp() override {
        StoreTest::SetUp();
        root = fs::path(dir_) / "cache";
        stub_dir = fs::path(dir_) / "stub";
        log_path = stub_dir / "calls.jsonl";
        fs::create_directories(stub_dir);
        fs::copy_file(fs::path(FOLIOARK_SOURCE_DIR) / "tests/support/kepub_stub.py", stub_dir / "kepubify");
        // The converter is started as a program, so the copy needs its execute bit; add leaves the
        // other bits as they were copied.
        fs::permissions(stub_dir / "kepubify", fs::perms::owner_all, fs::perm_options::add);
        // Needs stub_dir to exist and log_path to be set, since the log's path is written into
        // stub.json.
        stub("ok");
        ::setenv("KEPUBIFY_PATH", (stub_dir / "kepubify").c_str(), 1);
        // Must never reach the converter.
        ::setenv("FOLIOARK_TEST_SECRET", "s3cr3t", 1);
        book = add_book("Dune", {"EPUB"});
        source = fs::path(dir_) / "source.epub";
        files::write_epub(source);
        request.raw_path = source;
        // This assignment replaces the whole row, so the ids of the stored book and file have to
        // be filled in after it. With the ids of epub_row() the request would not point at the
        // book just added.
        request.file = epub_row();
        request.file.id = file_of(book);
        request.file.book_id = book;
        request.plan = {false, true};
    }
    void TearDown() override {
        ::unsetenv("KEPUBIFY_PATH");
        ::unsetenv("FOLIOARK_TEST_SECRET");
        // Runs last because the stub and the cache live under the base fixture's directory. The
        // variables above are removed first, as the environment is shared by all tests of the
        // process.
        StoreTest::TearDown();
    }
    // Replaces the whole configuration, so a mode lasts until the next call and version and
    // seconds fall back to their defaults. The strings are pasted into the JSON without escaping:
    // mode and version must hold no quotes or backslashes.
    void stub(const std::string& mode, const std::string& version = "v9.9.9-stub", double seconds = 30) {
        files::write_file(stub_dir / "stub.json",
                          "{\"mode\": \"" + mode + "\", \"version\": \"" + version + "\", \"seconds\": " +
                              std::to_string(seconds) + ", \"log\": \"" + log_path.string() + "\"}");
    }
    // One entry for each logged line, in the order of the runs. The log is not cleared between
    // modes, so the count covers the whole test.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(files::read_file(log_path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Blocks until the build is done. The name alone picks the cache entry: calling again with the
    // same name after changing the request or the stub returns the earlier file.
    fs::path artifact(const std::string& name = "artifact.kepub.epub") {
        return rt_.block_on(get_or_build_artifact(*db_, root, request, name));
    }
    // Looks for the first span the converter adds to a chapter, which tells a converted book from
    // a copied one. The chapter must be in the archive, since the lookup is dereferenced
    // unchecked.
    static bool has_kobo_spans(const fs::path& path) {
        const auto archive = media::zip::ZipArchive::open(path);
        const auto bytes = archive.read_entry(*archive.find("OEBPS/Text/one.xhtml"));
        return std::string(bytes.begin(), bytes.end()).find("class=\"koboSpan\" id=\"kobo.1.1\"") != std::string::npos;
    }

    std::int64_t book = 0;
    fs::path source;
    ArtifactRequest request;
};

TEST_F(KoboArtifacts, ConverterRunsWithExactArgumentsAndNoneOfOurEnvironment) {
    request.hyphenate = true;
    const fs::path path = artifact();
    EXPECT_EQ(path, root / "conversions" / "artifacts" / "artifact.kepub.epub");
    EXPECT_TRUE(has_kobo_spans(path));
    const auto lines = calls();
    // Stops the test here if the count differs, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    // The one argument that varies is the scratch directory's random name.
    const std::regex argv(R"re(\{"argv": \["([^"]+)", "-o", "([^"]+)", "--hyphenate"\], "env": \[([^\]]*)\], "cwd": "[^"]*"\})re");
    // The match points into lines[0] and copies nothing, so lines has to outlive it.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, argv)) << lines[0];
    EXPECT_EQ(m[1].str(), source.string());
    EXPECT_TRUE(std::regex_match(m[2].str(), std::regex((root / "conversions/artifacts").string() + R"(/\.tmp[A-Za-z0-9]{6}/kepub_out)")))
        << m[2].str();
    // Exactly two variable names arrive. KEPUBIFY_PATH and the secret from SetUp are set in our
    // process but must be missing here.
    EXPECT_EQ(m[3].str(), R"("LANG", "PATH")");
    // The scratch directory is gone; only the artifact stays.
    std::vector<std::string> left;
    // The iterator also lists names that begin with a dot, so a scratch directory left behind
    // would show up.
    for (const auto& e : fs::directory_iterator(root / "conversions" / "artifacts")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"artifact.kepub.epub"});
}

// A conversion runs in the share of the file-work pool of the user whose device asked for it:
// once one user's jobs fill that share and its queue, their next download is refused, and
// another user's is built meanwhile.
TEST_F(KoboArtifacts, AConversionTakesTheShareOfTheUserItIsFor) {
    constexpr std::int64_t looping = 7;
    const folioark::testing::HeldFileShare held(rt_, looping);
    // Without a full share the refusal below would prove nothing, so the test stops here. The
    // share stays held until the end of the test, which covers the second user's build too.
    ASSERT_TRUE(held.filled());
    request.user = looping;
    EXPECT_THROW(rt_.block_on(get_or_build_artifact(*db_, root, request, "looping.kepub.epub")), runtime::FileWorkBusy);
    request.user = 8;
    EXPECT_TRUE(has_kobo_spans(rt_.block_on(get_or_build_artifact(*db_, root, request, "other.kepub.epub"))));
}

TEST_F(KoboArtifacts, AFailedConversionIsFrozenNotRetried) {
    stub("fail");
    const fs::path path = artifact();
    // A failed converter run is not an error for the caller: the source's bytes are stored under
    // the artifact's name.
    EXPECT_EQ(files::read_file(path), files::read_file(source));  // the plain EPUB is served
    stub("ok");
    // The stub would succeed now, but the name is already taken, so the copy made after the
    // failure is returned and the converter is not started.
    EXPECT_EQ(artifact(), path);
    EXPECT_EQ(files::read_file(path), files::read_file(source));
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(KoboArtifacts, NoOutputOrTooSlowFallsBackToTheEpub) {
    stub("empty");
    // Each build in this test has its own name; reusing one would return the file of the previous
    // mode without running anything.
    EXPECT_EQ(files::read_file(artifact("a.kepub.epub")), files::read_file(source));
    stub("slow", "v9.9.9-stub", 20);
    request.converter_timeout = std::chrono::milliseconds(500);
    // The bound of 10 s lies between the limit of 500 ms and the 20 s configured in the stub, so
    // passing it means the run was cut short and not waited out.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(files::read_file(artifact("b.kepub.epub")), files::read_file(source));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const auto slot = rt_.block_on(runtime::take_child_slot());
    try {
        // Called directly, the runner throws where the builder above falls back to the EPUB, so
        // the messages can be checked here.
        conversion::run_kepubify(slot, source, fs::path(dir_) / "direct", false, std::chrono::milliseconds(300));
        ADD_FAILURE() << "no error";
    } catch (const conversion::ConversionError& e) {
        // The message counts whole seconds: 300 ms becomes 0.
        EXPECT_STREQ(e.what(), "kepubify timed out after 0 s");
    }
    stub("silent-slow", "v9.9.9-stub", 20);
    const auto quiet_started = std::chrono::steady_clock::now();
    EXPECT_THROW(conversion::run_kepubify(slot, source, fs::path(dir_) / "direct", false, std::chrono::milliseconds(500)),
                 conversion::ConversionError);
    EXPECT_LT(std::chrono::steady_clock::now() - quiet_started, std::chrono::seconds(10));
    stub("fail");
    try {
        conversion::run_kepubify(slot, source, fs::path(dir_) / "direct", false);
        ADD_FAILURE() << "no error";
    } catch (const conversion::ConversionError& e) {
        // The message carries the exit code and what the converter printed, with its line end.
        EXPECT_STREQ(e.what(), "kepubify failed (exit 3): stub converter: refusing on purpose\n");
    }
}

TEST_F(KoboArtifacts, AMissingConverterServesThePlainEpub) {
    ::setenv("KEPUBIFY_PATH", (stub_dir / "absent").c_str(), 1);
    EXPECT_EQ(files::read_file(artifact()), files::read_file(source));
    // Looking up the path throws when the variable names a file that does not exist, while the
    // version probe below reports the same case as no value.
    EXPECT_THROW(conversion::converter_path(), conversion::ConversionError);
    const auto slot = rt_.block_on(runtime::take_child_slot());
    EXPECT_EQ(conversion::probe_converter_version(slot, stub_dir / "absent"), std::nullopt);
}

TEST_F(KoboArtifacts, VersionProbeReadsTheFirstLine) {
    stub("ok", "  kepubify v4.0.4  ");
    const auto slot = rt_.block_on(runtime::take_child_slot());
    // The spaces around the version are trimmed. An empty answer below counts as no version, not
    // as an empty one.
    EXPECT_EQ(conversion::probe_converter_version(slot, stub_dir / "kepubify"), "kepubify v4.0.4");
    stub("ok", "");
    EXPECT_EQ(conversion::probe_converter_version(slot, stub_dir / "kepubify"), std::nullopt);
}

TEST_F(KoboArtifacts, ConcurrentDownloadsConvertOnce) {
    // A conversion that takes a second leaves time for the second request to arrive while the
    // first is still running.
    stub("slow", "v", 1);
    // Two requests racing for one name: one converts, the other waits for it and reuses.
    auto race = [&]() -> runtime::Task<std::vector<fs::path>> {
        std::vector<fs::path> done;
        std::mutex guard;
        auto one = [&]() -> runtime::Task<void> {
            auto path = co_await get_or_build_artifact(*db_, root, request, "same.kepub.epub");
            std::lock_guard lock(guard);
            done.push_back(std::move(path));
        };
        auto a = one();
        auto b = one();
        auto sa = runtime::spawn_here(std::move(a), "a");
        co_await std::move(sa);
        auto sb = runtime::spawn_here(std::move(b), "b");
        co_await std::move(sb);
        // Polls for at most 400 times 50 ms, 20 s in all, so a request that never ends fails the
        // size check below instead of hanging the test.
        for (int i = 0; i < 400; ++i) {
            {
                // The lock sits in its own block so that it is released before the coroutine
                // suspends; held across the sleep, it would block the tasks that add their
                // results.
                std::lock_guard lock(guard);
                if (done.size() == 2) break;
            }
            co_await runtime::sleep_for(std::chrono::milliseconds(50));
        }
        co_return done;
    };
    const auto done = rt_.block_on(race());
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0], done[1]);
    EXPECT_TRUE(has_kobo_spans(done[0]));
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(KoboArtifacts, ComicsBecomeEpubsWithTheBooksTitle) {
    const fs::path pics = fs::path(dir_) / "pics";
    const std::string page = files::make_picture(pics, "p.png");
    const fs::path cbz = fs::path(dir_) / "comic.cbz";
    files::write_zip(cbz, {{"p.png", page}});
    request.raw_path = cbz;
    request.file.book_type = BookFileType::Cbx;
    // A file name with a folder and dots in it, so that a title taken from the name could not pass
    // for the stored one, "Dune".
    request.file.file_name = "dir.v2/comic.cbz";
    request.plan = {true, false};
    const fs::path path = artifact();
    // The type comes from the content. The name ends in .kepub.epub even though the plan has no
    // KEPUB step.
    EXPECT_EQ(kobo_mime_type(path), "application/epub+zip");
    const auto archive = media::zip::ZipArchive::open(path);
    const auto opf = archive.read_entry(*archive.find("OEBPS/content.opf"));
    EXPECT_NE(std::string(opf.begin(), opf.end()).find("<dc:title>Dune</dc:title>"), std::string::npos);
    EXPECT_TRUE(calls().empty());

    // A comic that does not convert is frozen as it is.
    files::write_zip(cbz, {{"notes.txt", "no pages"}});
    request.plan = {true, true};
    // The comic step fails first, so the KEPUB step is not tried although the plan asks for it:
    // the log stays empty and the archive's own bytes are kept.
    EXPECT_EQ(files::read_file(artifact("broken.kepub.epub")), files::read_file(cbz));
    EXPECT_TRUE(calls().empty());
}

TEST_F(KoboArtifacts, CacheLookupTouchesOnlyWhatExists) {
    const fs::path absent = root / "conversions" / "artifacts" / "none.kepub.epub";
    EXPECT_EQ(rt_.block_on(cached_file_exists(absent)), std::nullopt);
    // A lookup that misses must not create the cache directories.
    EXPECT_FALSE(fs::exists(root));
    const fs::path present = fs::path(dir_) / "old.kepub.epub";
    files::write_file(present, "x");
    // The first entry is the access time and the second the modification time, both set far in the
    // past so that a change to either is visible.
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, present.c_str(), old, 0), 0);
    EXPECT_EQ(rt_.block_on(cached_file_exists(present)), present);
    struct stat st {};
    ASSERT_EQ(::stat(present.c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 1'500'000'000);  // modified now
    EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);  // access time kept
}

TEST(KoboMimeType, FromTheFirstBytes) {
    // The process id keeps test processes that run side by side out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("folioark-mime-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    files::write_zip(dir / "book.epub", {{"mimetype", "application/epub+zip"}, {"a", "b"}});
    files::write_zip(dir / "comic.zip", {{"p.jpg", "x"}});
    files::write_file(dir / "a.7z", std::string("7z\xBC\xAF\x27\x1C", 6) + "rest");
    // The length is given because the last byte is a NUL, which would otherwise end the string
    // after seven bytes.
    files::write_file(dir / "a.rar", std::string("Rar!\x1A\x07\x01\x00", 8));
    files::write_file(dir / "short", "PK");
    // A ZIP counts as an EPUB by its mimetype entry and as a comic without one. A file too short
    // to judge or not there at all is called an EPUB.
    const std::pair<const char*, const char*> cases[] = {
        {"book.epub", "application/epub+zip"},       {"comic.zip", "application/vnd.comicbook+zip"},
        {"a.7z", "application/x-cb7"},               {"a.rar", "application/vnd.comicbook-rar"},
        {"short", "application/epub+zip"},           {"missing", "application/epub+zip"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(kobo_mime_type(dir / name), type) << name;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace folioark::service::kobo::converted_cache
