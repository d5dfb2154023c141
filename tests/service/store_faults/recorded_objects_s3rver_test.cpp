// Every kind of stored object against s3rver behind the fault proxy, through the store handle's
// one write and its reads held to the object's record: a store that swaps, cuts, lengthens or
// trickles a body, answers an error document with 200, acknowledges a write it drops or loses
// the answer to one it kept. For each kind and fault nothing wrong is returned or cached, no
// write passes for done that was not, and once the fault is gone the object reads right.

#include "core/blob/object_cache.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/blob/s3_fault_proxy.hpp"
#include "core/blob/s3rver_catalogue.hpp"
#include "core/blob/file_hash.hpp"
#include "core/blob/stored_check.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/stored_object.hpp"
#include "media/cover/cover_store.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

namespace folioark::core::blob {
namespace {

namespace fs = std::filesystem;
using db::testing::run;

// A sample key of the kind for `owner`; pictures also under their WebP form.
std::vector<std::string> sample_keys(const ObjectLayout& layout, const std::string& owner) {
    if (layout.kind == ObjectKind::Payload) return {object_key_for_book_file(std::stoll(owner), 12, "b.epub")};
    const std::string owner_part = layout.kind == ObjectKind::Bookdrop ? owner + ".epub" : owner;
    std::vector<std::string> keys{layout_key(layout.kind, owner_part, layout.sample_second)};
    if (layout.has_webp_form) keys.push_back(layout_key(layout.kind, owner_part, "webp"));
    return keys;
}

// The bytes a read gave, or nothing when it failed as the store's fault.
template <class F>
std::optional<std::string> catch_read(F read) {
    try {
        return read();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::Storage) << e.text();
    }
    return std::nullopt;
}

std::string bytes_of(char fill, std::size_t size) {
    std::string out(size, fill);
    for (std::size_t i = 0; i < size; i += 97) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

class RecordedObjects : public testing::S3rverCatalogueTest {
protected:
    void SetUp() override {
        S3rverCatalogueTest::SetUp();
        if (not_set_up()) return;
        proxy = std::make_unique<testing::S3FaultProxy>(peer->endpoint());
        auto settings = peer->settings(prefix);
        settings.endpoint = proxy->endpoint();
        settings.cache_dir = dir.path() / "cache";
        settings.retry_initial_backoff = std::chrono::milliseconds(1);
        settings.retry_max = 1;
        // A trickling body stops within these, whatever the machine's speed.
        settings.idle_timeout = std::chrono::milliseconds(1000);
        settings.operation_timeout = std::chrono::milliseconds(20000);
        store = open_store(settings);
    }
    void TearDown() override {
        if (proxy) proxy->clear();
    }
    void faults(nlohmann::json rules) {
        for (auto& rule : rules) {
            for (const char* field : {"key", "from"}) {
                if (rule.contains(field)) rule[field] = prefix + "/" + rule[field].get<std::string>();
            }
        }
        proxy->set_rules(rules.dump());
    }
    // What s3rver holds, asked past the proxy.
    std::string held_bytes(const std::string& key) {
        auto direct = peer->settings(prefix);
        direct.cache_dir = dir.path() / "direct";
        return run(Unrecorded::get_bytes(*open_store(direct), key, std::uint64_t{1} << 32));
    }
    // Every file of the two local caches (the artifact and the content cache).
    std::vector<std::string> cached_files() {
        std::vector<std::string> names;
        for (const char* sub : {"artifacts", "content"}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir.path() / "cache" / sub, ec)) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }
    std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // All of a stream, or the failure it ends with; never more bytes than the record holds.
    std::optional<std::string> streamed(const StoredRecord& record) {
        std::string out;
        try {
            auto object = run(store->get_stream(record));
            while (auto piece = run(object.stream.next())) {
                out += *piece;
                EXPECT_LE(out.size(), record.size);
            }
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::Storage) << e.text();
            return std::nullopt;
        }
        return out;
    }

    std::unique_ptr<testing::S3FaultProxy> proxy;
    BlobStoreHandle store;
};

// Reads: a body that is not the recorded object is refused by every read of the handle and
// leaves no copy in either cache; the same reads give the object once the store is mended.
TEST_F(RecordedObjects, EveryKindIsReadOnlyAsItsRecordSays) {
    for (const auto& layout : object_layouts()) {
        const auto keys = sample_keys(layout, "1");
        const auto others = sample_keys(layout, "2");
        const auto longer = sample_keys(layout, "3");
        for (std::size_t form = 0; form < keys.size(); ++form) {
            const std::string& key = keys[form];
            SCOPED_TRACE(key);
            const std::string right = bytes_of('r', 5038);
            const StoredRecord record = run(put_bytes_verified(*store, key, right));
            EXPECT_EQ(record.sha256, sha256_hex(right));
            run(Unrecorded::put_bytes(*store, others[form], bytes_of('o', 5038)));
            run(Unrecorded::put_bytes(*store, longer[form], bytes_of('l', 4 * 5038)));

            struct Fault {
                const char* name;
                nlohmann::json rule;
                // A trickle is tried by one read: each waits for the idle limit.
                bool every_read = true;
            };
            const Fault read_faults[] = {
                {"another object of the kind", {{"method", "GET"}, {"key", key}, {"action", "swap_body"}, {"from", others[form]}}},
                {"a longer body", {{"method", "GET"}, {"key", key}, {"action", "swap_body"}, {"from", longer[form]}}},
                {"half the body", {{"method", "GET"}, {"key", key}, {"action", "truncate"}, {"bytes", 2519}}},
                {"an XML error with 200", {{"method", "GET"}, {"key", key}, {"action", "error_200"}}},
                {"a trickling body",
                 {{"method", "GET"}, {"key", key}, {"action", "trickle"}, {"bytes", 1}, {"interval_ms", 1500}},
                 false},
            };
            for (const auto& fault : read_faults) {
                SCOPED_TRACE(fault.name);
                faults(nlohmann::json::array({fault.rule}));
                // A read fails, or gives the recorded bytes (the client may take up a cut body
                // again where it broke off); it never gives others.
                std::vector<std::optional<std::string>> reads;
                reads.push_back(catch_read([&] { return run(get_bytes_cached(*store, record)); }));
                if (fault.every_read) {
                    reads.push_back(streamed(record));
                    reads.push_back(catch_read([&] { return read_file(run(cache_object_locally(*store, record, "copy.bin"))); }));
                }
                for (const auto& read : reads) {
                    if (read) EXPECT_TRUE(*read == right) << "served " << read->size() << " other bytes";
                }
                EXPECT_GE(proxy->hits(0), static_cast<int>(reads.size()));
                // Whatever is kept is the object itself.
                for (const auto& name : cached_files()) {
                    const auto copy = fs::exists(dir.path() / "cache/content" / name) ? dir.path() / "cache/content" / name
                                                                                      : dir.path() / "cache/artifacts" / name;
                    EXPECT_TRUE(read_file(copy) == right) << name;
                }
                EXPECT_EQ(store->semaphore.available(), store->semaphore.capacity());
                proxy->clear();
                fs::remove_all(dir.path() / "cache");
            }
            EXPECT_TRUE(run(get_bytes_cached(*store, record)) == right);
            EXPECT_TRUE(streamed(record) == right);
            const auto copy = run(cache_object_locally(*store, record, "copy.bin"));
            EXPECT_TRUE(read_file(copy) == right);
            EXPECT_EQ(cached_files().size(), 2u);
            fs::remove_all(dir.path() / "cache");
        }
    }
}

// Writes: a put the store acknowledged and dropped, and one it kept but whose answer was lost,
// are no success and leave no record; what a reader holds to the old record is then refused,
// and a write once the fault is gone is recorded and read back.
TEST_F(RecordedObjects, EveryKindIsRecordedOnlyWhenTheStoreHoldsIt) {
    for (const auto& layout : object_layouts()) {
        for (const auto& key : sample_keys(layout, "5")) {
            SCOPED_TRACE(key);
            const std::string first = bytes_of('f', 3000), second = bytes_of('s', 3000);
            const auto before = run(put_recorded(db, *store, key, first, std::nullopt, layout.name.data()));

            struct Fault {
                const char* name;
                nlohmann::json rules;
                bool kept;  // whether the store holds the new bytes after the failed write
            };
            const Fault write_faults[] = {
                {"a PUT acknowledged and dropped", {{{"method", "PUT"}, {"key", key}, {"action", "ack_drop"}}}, false},
                {"a PUT kept whose answer is lost",
                 {{{"method", "PUT"}, {"key", key}, {"action", "status"}, {"status", 500}, {"code", "InternalError"},
                   {"after_forward", true}}},
                 true},
            };
            for (const auto& fault : write_faults) {
                SCOPED_TRACE(fault.name);
                faults(fault.rules);
                EXPECT_THROW(run(put_recorded(db, *store, key, second, std::nullopt, layout.name.data())), ApiError);
                proxy->clear();
                // The catalogue still names the old write, and only it.
                const auto recorded = run(find_record(db, key));
                ASSERT_TRUE(recorded);
                EXPECT_EQ(recorded->sha256, before.sha256);
                EXPECT_EQ(held_bytes(key), fault.kept ? second : first);
                if (fault.kept) {
                    // The new bytes under the old record are never passed on as it.
                    EXPECT_FALSE(catch_read([&] { return run(store->get_bytes(*recorded)); }));
                } else {
                    EXPECT_TRUE(run(store->get_bytes(*recorded)) == first);
                }
            }
            const auto after = run(put_recorded(db, *store, key, second, std::nullopt, layout.name.data()));
            EXPECT_EQ(after.sha256, sha256_hex(second));
            EXPECT_TRUE(run(read_recorded(db, *store, key)) == second);
        }
    }
}

// Derived forms: a WebP form or a thumbnail is made only from the cover its book's row records,
// read whole and checked; a swapped answer makes nothing, and a form that names another source
// (one made from another book's picture, or left from before a restore) is made again.
TEST_F(RecordedObjects, DerivedFormsAreMadeOnlyFromTheirCheckedSource) {
    const auto library = insert("INSERT INTO library (name, icon) VALUES ('S3', 'book')");
    const auto path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/s3')", library);
    media::cover::Raster red = media::cover::Raster::rgb8(40, 60);
    media::cover::Raster blue = media::cover::Raster::rgb8(40, 60);
    for (std::size_t i = 0; i < red.data.size(); i += 3) red.data[i] = 255;
    for (std::size_t i = 2; i < blue.data.size(); i += 3) blue.data[i] = 255;
    std::vector<std::int64_t> books;
    for (const auto* picture : {&red, &blue}) {
        const auto book = insert("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library, path);
        media::cover::defer_webp_variants(true);
        auto saved = run(media::cover::save_book_cover(*store, book, *picture));
        media::cover::defer_webp_variants(false);
        insert("UPDATE book SET book_cover_hash = ? WHERE id = ?", saved.hash, book);
        run(db.write([&](db::Connection& c) { repository::stored_object::put_all(c, saved.records); }));
        books.push_back(book);
    }
    const std::string cover = media::cover::book_cover_key(books[0], "jpg");
    const std::string webp = media::cover::book_cover_key(books[0], "webp");
    const std::string thumbnail = media::cover::book_thumbnail_key(books[0], "jpg");
    const auto hash = scalar<std::string>("SELECT book_cover_hash FROM book WHERE id = ?", books[0]);

    // The completion pass asked for book 1's JPEG gets book 2's: no WebP is made of it.
    faults({{{"method", "GET"}, {"key", cover}, {"action", "swap_body"}, {"from", media::cover::book_cover_key(books[1], "jpg")}}});
    EXPECT_EQ(run(media::cover::complete_webp_variants(db, *store, books[0])), 0u);
    EXPECT_THROW(run(media::cover::thumbnail_record(db, *store, thumbnail, cover, hash)), ApiError);
    EXPECT_GE(proxy->hits(0), 2);
    proxy->clear();
    EXPECT_FALSE(run(store->exists(webp)));
    EXPECT_FALSE(run(store->exists(thumbnail)));

    // Mended, the forms are made from the checked cover and name it.
    EXPECT_EQ(run(media::cover::complete_webp_variants(db, *store, books[0])), 1u);
    const auto form = run(media::cover::derived_record(db, webp, hash));
    ASSERT_TRUE(form);
    const auto made = run(media::cover::thumbnail_record(db, *store, thumbnail, cover, hash));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->source_sha256, hash);

    // A form recorded from another source is not the book's: made again, not served.
    run(db.write([&](db::Connection& c) {
        c.execute("UPDATE stored_object SET source_sha256 = 'another' WHERE object_key IN (?, ?)", webp, thumbnail);
    }));
    EXPECT_FALSE(run(media::cover::derived_record(db, webp, hash)));
    const auto again = run(media::cover::thumbnail_record(db, *store, thumbnail, cover, hash));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->source_sha256, hash);
    EXPECT_EQ(run(media::cover::complete_webp_variants(db, *store, books[0])), 1u);
    EXPECT_TRUE(run(media::cover::derived_record(db, webp, hash)));
}

// The local store: an object cut short or grown on disk is refused by the reads that hold it to
// its record, whatever its kind.
TEST(RecordedObjectsLocal, AnObjectChangedOnDiskIsRefused) {
    db::testing::TempDir dir;
    auto store = open_local_store(dir.path() / "store", dir.path() / "cache", {});
    for (const auto& layout : object_layouts()) {
        for (const auto& key : sample_keys(layout, "9")) {
            SCOPED_TRACE(key);
            const std::string right = bytes_of('r', 4096);
            const auto record = run(put_bytes_verified(*store, key, right));
            for (const std::string held : {right.substr(0, 2048), right + "more", bytes_of('x', 4096)}) {
                std::ofstream(dir.path() / "store" / key, std::ios::binary | std::ios::trunc) << held;
                EXPECT_THROW(run(store->get_bytes(record)), ApiError);
                EXPECT_THROW(run(get_bytes_cached(*store, record)), ApiError);
            }
            std::ofstream(dir.path() / "store" / key, std::ios::binary | std::ios::trunc) << right;
            EXPECT_TRUE(run(store->get_bytes(record)) == right);
        }
    }
}

}  // namespace
}  // namespace folioark::core::blob
