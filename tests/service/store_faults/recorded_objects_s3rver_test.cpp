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
#include "core/error/error_text.hpp"
#include "core/repository/catalogue.hpp"
#include "core/repository/stored_object.hpp"
#include "media/cover/cover_store.hpp"
#include "media/cover/cover.hpp"
#include "media/image/image_decoder.hpp"
#include "service/books/book_object_turns.hpp"
#include "service/covers/cover_apply.hpp"
#include "service/ingest/ingest.hpp"
#include "service/libraries/catalogue_restore.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"
#include "support/fresh_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <atomic>
#include <thread>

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


// The keys the store holds under `prefix`.
std::vector<std::string> keys_under(const BlobStore& store, std::string prefix) {
    auto listing = [](const BlobStore& s, std::string p) -> runtime::Task<std::vector<std::string>> {
        std::vector<std::string> keys;
        auto items = s.list_prefix(std::move(p));
        while (auto item = co_await items.next()) keys.push_back(item->location);
        co_return keys;
    };
    return run(listing(store, std::move(prefix)));
}

// The row whose deletion removes the objects of a kind, and the deletion.
struct OwnerRow {
    std::int64_t id = 0;
    std::int64_t second = 0;
    std::string deletion;
};

std::optional<OwnerRow> add_owner(const db::Database& db, ObjectKind kind) {
    return run(db.write([kind](db::Connection& c) -> std::optional<OwnerRow> {
        const auto book = [&c] {
            c.execute("INSERT INTO library (name, icon) SELECT 'L', 'book' WHERE NOT EXISTS (SELECT 1 FROM library)");
            c.execute("INSERT INTO library_path (library_id, path) SELECT 1, '/l' WHERE NOT EXISTS (SELECT 1 FROM library_path)");
            c.execute("INSERT INTO book (library_id, library_path_id) VALUES (1, 1)");
            return c.last_insert_rowid();
        };
        switch (RecordingCheck::of_kind(kind, 1).owner) {
            case RecordingCheck::Owner::Book: {
                const auto id = book();
                return OwnerRow{id, 0, "DELETE FROM book WHERE id = " + std::to_string(id)};
            }
            case RecordingCheck::Owner::Author:
                c.execute("INSERT INTO author (name) VALUES ('Owner')");
                return OwnerRow{c.last_insert_rowid(), 0, "DELETE FROM author WHERE id = " + std::to_string(c.last_insert_rowid())};
            case RecordingCheck::Owner::Font:
                c.execute("INSERT INTO custom_font (font_name, file_name, original_file_name, format, file_size) "
                          "VALUES ('F', 'f.ttf', 'f.ttf', 'ttf', 1)");
                return OwnerRow{c.last_insert_rowid(), 0, "DELETE FROM custom_font WHERE id = " + std::to_string(c.last_insert_rowid())};
            case RecordingCheck::Owner::BookFile: {
                const auto id = book();
                c.execute("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type) VALUES (?, 'b.epub', '', 'EPUB')",
                          id);
                return OwnerRow{id, c.last_insert_rowid(), "DELETE FROM book_file WHERE id = " + std::to_string(c.last_insert_rowid())};
            }
            case RecordingCheck::Owner::None: break;
        }
        // Its recording makes the owner (an icon): nothing to be deleted before it.
        return std::nullopt;
    }));
}

// The kinds recorded in `stored_object`, and the name of the sample object of an owner.
bool recorded_by_name(const ObjectLayout& layout) {
    return layout.kind != ObjectKind::Payload && layout.kind != ObjectKind::Bookdrop;
}
std::string owned_name(const ObjectLayout& layout, const OwnerRow& owner) {
    const bool file_second = layout.kind == ObjectKind::Sidecar || layout.kind == ObjectKind::SidecarCover;
    return layout_key(layout.kind, std::to_string(owner.id), file_second ? std::to_string(owner.second) : layout.sample_second);
}

// Where a name's versions lie: the name up to its extension.
std::string versions_prefix(const std::string& name) { return name.substr(0, name.rfind('.')); }

// For every kind recorded by name whose owner is a row: `upload` of the sample object of a new
// owner, which deletes the owner on its way. After it neither a record nor an object of the name
// is left. Returns how many kinds were tried.
template <class Upload>
int upload_past_deleted_owners(const db::Database& db, const BlobStore& store, Upload upload) {
    int tried = 0;
    for (const auto& layout : object_layouts()) {
        if (!recorded_by_name(layout)) continue;
        const auto owner = add_owner(db, layout.kind);
        if (!owner) continue;
        const std::string name = owned_name(layout, *owner);
        SCOPED_TRACE(name);
        upload(layout, *owner, name);
        ++tried;
        EXPECT_FALSE(run(find_record(db, name)));
        EXPECT_EQ(keys_under(store, versions_prefix(name)), std::vector<std::string>{});
    }
    return tried;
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

    // A new version recorded at once: the samples' owners are no rows, what is tried here is
    // the store.
    StoredRecord put_new(const std::string& name, const std::string& bytes, const ObjectLayout& layout) {
        return *run(put_recorded(db, *store, name, bytes, std::nullopt, std::string(layout.name), RecordingCheck::created()));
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
                    if (read) {
                        EXPECT_TRUE(*read == right) << "served " << read->size() << " other bytes";
                    }
                }
                EXPECT_GE(proxy->hits(0), static_cast<int>(reads.size()));
                // Whatever is kept is the object itself.
                for (const auto& name : cached_files()) {
                    const auto copy = fs::exists(dir.path() / "cache/content" / name) ? dir.path() / "cache/content" / name
                                                                                      : dir.path() / "cache/artifacts" / name;
                    EXPECT_TRUE(read_file(copy) == right) << name;
                }
                EXPECT_EQ(store->operations->counts().running, 0u);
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

// Writes in place (payloads, intake files): a put the store acknowledged and dropped, and one it
// kept but whose answer was lost, are no success and leave no record; what a reader holds to
// the old record is then refused, and a write once the fault is gone is recorded and read back.
TEST_F(RecordedObjects, EveryKindIsRecordedOnlyWhenTheStoreHoldsIt) {
    for (const auto& layout : object_layouts()) {
        // The kinds written in versions never write over what a record names (below).
        if (layout.versioned) continue;
        for (const auto& key : sample_keys(layout, "5")) {
            SCOPED_TRACE(key);
            const std::string first = bytes_of('f', 3000), second = bytes_of('s', 3000);
            const auto before = put_new(key, first, layout);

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
                EXPECT_THROW(put_new(key, second, layout), ApiError);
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
            const auto after = put_new(key, second, layout);
            EXPECT_EQ(after.sha256, sha256_hex(second));
            EXPECT_TRUE(run(read_recorded(db, *store, key)) == second);
        }
    }
}

// The part of a name every version key of it starts with: "covers/5" of "covers/5.jpg".
std::string version_head(const std::string& name) {
    const auto dot = name.rfind('.');
    return (dot == std::string::npos || dot < name.rfind('/') ? name : name.substr(0, dot)) + ".v";
}

// Every kind written in versions against what can befall a change: its new version's PUT
// failing (with or without the store keeping it), the server killed between writing the
// version and recording it, two changes at once, and a restore of a catalogue backed up before
// the change. Each time the record serves the old or the new version whole, never neither,
// and a change that failed says so.
TEST_F(RecordedObjects, EveryVersionedKindServesTheOldOrTheNewVersionWhole) {
    // The collections below delete only from a store this catalogue has claimed.
    run(service::libraries::claim_unclaimed_store(
        *store, *run(db.read([](db::Connection& c) { return core::repository::catalogue::catalogue_id(c); }))));
    enum class Befalls { PutFails, PutKeptAnswerLost, PutDropped, KilledBeforeRecord, TwoAtOnce, RestoreFromBefore };
    const struct {
        const char* name;
        Befalls what;
    } cases[] = {
        {"the new version's PUT failing", Befalls::PutFails},
        {"the new version kept, its PUT's answer lost", Befalls::PutKeptAnswerLost},
        {"the new version's PUT acknowledged and dropped", Befalls::PutDropped},
        {"the server killed between writing and recording", Befalls::KilledBeforeRecord},
        {"two changes at once", Befalls::TwoAtOnce},
        {"a restore of a catalogue from before the change", Befalls::RestoreFromBefore},
    };
    int owner = 20, backups = 0;
    for (const auto& layout : object_layouts()) {
        if (!layout.versioned) continue;
        for (const auto& c : cases) {
            for (const auto& name : sample_keys(layout, std::to_string(++owner))) {
                SCOPED_TRACE(std::string(c.name) + ": " + name);
                const std::string old_bytes = bytes_of('o', 3000), new_bytes = bytes_of('n', 3100),
                                  other_bytes = bytes_of('t', 3200);
                const auto before = put_new(name, old_bytes, layout);
                ASSERT_EQ(name_of_version_key(before.key), name) << before.key;
                const auto served = [&] { return run(read_recorded(db, *store, name)); };
                switch (c.what) {
                    case Befalls::PutFails:
                    case Befalls::PutKeptAnswerLost:
                    case Befalls::PutDropped: {
                        nlohmann::json rule = {{"method", "PUT"}, {"key", version_head(name)}, {"action", "status"},
                                               {"status", 500}, {"code", "InternalError"}};
                        if (c.what == Befalls::PutKeptAnswerLost) rule["after_forward"] = true;
                        if (c.what == Befalls::PutDropped) rule = {{"method", "PUT"}, {"key", version_head(name)}, {"action", "ack_drop"}};
                        faults(nlohmann::json::array({rule}));
                        EXPECT_THROW(put_new(name, new_bytes, layout),
                                     ApiError);
                        proxy->clear();
                        EXPECT_TRUE(served() == old_bytes);
                        EXPECT_EQ(held_bytes(before.key), old_bytes);
                        break;
                    }
                    case Befalls::KilledBeforeRecord: {
                        // What a server that died after the write and before its transaction left.
                        const auto left = run(put_bytes_verified(*store, key_for_new_object(name), new_bytes));
                        EXPECT_TRUE(served() == old_bytes);
                        // The collection takes the version no record names, and only it.
                        runtime::CancellationToken never;
                        run(service::libraries::collect_orphan_objects(db, *store, never, false, std::chrono::seconds(0)));
                        EXPECT_FALSE(run(store->exists(left.key)));
                        EXPECT_TRUE(served() == old_bytes);
                        break;
                    }
                    case Befalls::TwoAtOnce: {
                        std::optional<StoredRecord> first, second;
                        std::thread one([&] {
                            first = put_new(name, new_bytes, layout);
                        });
                        second = put_new(name, other_bytes, layout);
                        one.join();
                        ASSERT_TRUE(first && second);
                        EXPECT_NE(first->key, second->key);
                        // One of them is served, whole, and it is what the record says.
                        const auto now = served();
                        ASSERT_TRUE(now);
                        EXPECT_TRUE(*now == new_bytes || *now == other_bytes);
                        EXPECT_EQ(run(find_record(db, name))->sha256, sha256_hex(*now));
                        // The one replaced is retired, not served; the old version, served only
                        // between two changes no copy of the catalogue came between, goes at once.
                        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM retired_object WHERE object_key IN (?, ?, ?)",
                                                       before.key, first->key, second->key),
                                  1);
                        EXPECT_FALSE(run(store->exists(before.key)));
                        break;
                    }
                    case Befalls::RestoreFromBefore: {
                        const auto backup = dir.file("backup-" + std::to_string(++backups) + ".db");
                        run(db.write([&](db::Connection& conn) { conn.execute("VACUUM INTO ?", backup); }));
                        const auto after = put_new(name, new_bytes, layout);
                        EXPECT_TRUE(served() == new_bytes);
                        // The daily collection keeps the version replaced within its window.
                        runtime::CancellationToken never;
                        run(service::libraries::collect_orphan_objects(db, *store, never, false));
                        EXPECT_TRUE(run(store->exists(before.key)));
                        run(service::libraries::restore_catalogue(dir.file("folioark.db"), backup, *store));
                        EXPECT_TRUE(served() == old_bytes);
                        // The restored catalogue records the name: its later version is kept,
                        // retired from the restore on, for the collection after its window.
                        EXPECT_TRUE(run(store->exists(after.key)));
                        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM retired_object WHERE object_key = ?", after.key),
                                  1);
                        break;
                    }
                }
            }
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
    const auto served_key = [&](const std::string& name) { return run(find_record(db, name))->key; };
    faults({{{"method", "GET"}, {"key", served_key(cover)}, {"action", "swap_body"},
             {"from", served_key(media::cover::book_cover_key(books[1], "jpg"))}}});
    EXPECT_EQ(run(media::cover::complete_webp_variants(db, *store, books[0])), 0u);
    EXPECT_THROW(run(media::cover::thumbnail_record(db, *store, thumbnail, cover, hash)), ApiError);
    EXPECT_GE(proxy->hits(0), 2);
    proxy->clear();
    EXPECT_FALSE(run(find_record(db, webp)));
    EXPECT_FALSE(run(find_record(db, thumbnail)));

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

media::cover::Raster solid(std::size_t channel) {
    media::cover::Raster picture = media::cover::Raster::rgb8(40, 60);
    for (std::size_t i = channel; i < picture.data.size(); i += 3) picture.data[i] = 255;
    return picture;
}

// The book's cover as a reader gets it: the record its row names, read whole, or nothing.
std::optional<std::string> served_cover(const db::Database& db, const BlobStore& store, std::int64_t book) {
    const auto hash = run(db.read([book](db::Connection& c) {
        return c.fetch_one<std::optional<std::string>>("SELECT book_cover_hash FROM book WHERE id = ?", book);
    }));
    if (!hash) return std::nullopt;
    const auto record = run(media::cover::cover_record(db, store, media::cover::book_cover_key(book, "jpg"), *hash));
    if (!record) return std::nullopt;
    auto bytes = run(read_if_present(store, *record));
    if (bytes) {
        EXPECT_EQ(sha256_hex(*bytes), *hash);
    }
    // Its thumbnail is the one cut with it.
    EXPECT_TRUE(run(media::cover::derived_record(db, media::cover::book_thumbnail_key(book, "jpg"), *hash)));
    return bytes;
}

// A cover change whose WebP form the store refuses fails, and the cover served before it is
// still served, whole, with its own thumbnail, after the failure and once the store is mended.
TEST_F(RecordedObjects, AFailedCoverChangeLeavesTheOldCoverServed) {
    const auto library = insert("INSERT INTO library (name, icon) VALUES ('S3', 'book')");
    const auto path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/s3')", library);
    const auto book = insert("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library, path);
    insert("INSERT INTO book_metadata (book_id, title) VALUES (?, 'Cover')", book);
    stomp::events::EventPublisher events;
    const service::covers::CoverServices services{db, *store, events};
    run(service::covers::store_cover_image(services, book, solid(0), false));
    const auto before = served_cover(db, *store, book);
    ASSERT_TRUE(before);

    faults({{{"method", "PUT"}, {"key", "covers/"}, {"suffix", ".webp"}, {"action", "status"}, {"status", 500},
             {"code", "InternalError"}}});
    EXPECT_THROW(run(service::covers::store_cover_image(services, book, solid(2), false)), ApiError);
    EXPECT_GE(proxy->hits(0), 1);
    proxy->clear();
    EXPECT_TRUE(served_cover(db, *store, book) == before);

    run(service::covers::store_cover_image(services, book, solid(2), false));
    const auto after = served_cover(db, *store, book);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after == before);
}

// Moves back by `age` the time of every file under `root` (a local store's directory, or where
// s3rver keeps a prefix's objects) and the retirement times the catalogue recorded: what the
// collection sees after that long, without waiting for it.
void age_store(const db::Database& db, const fs::path& root, std::chrono::hours age) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - age);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    run(db.write([seconds](db::Connection& c) {
        c.execute("UPDATE retired_object SET retired_at = retired_at - ?", seconds);
    }));
}

core::repository::book_file::BookFileRow payload_row(const db::Database& db, std::int64_t file) {
    return *run(db.read([file](db::Connection& c) { return core::repository::book_file::find_by_id(c, file); }));
}

// A restore of a backup older than the versions its catalogue records, against one store: a
// cover changed and the payload written back after the backup, the backup's versions still
// stored or collected since (the store aged past any window). The restored book is served its cover and thumbnail whole,
// never none: the backup's where the store still holds it, else the newest stored, with the
// book's cover hash following it; and the version not served is kept.
void restore_serves_the_backups_or_the_newest_version(const db::Database& db, const BlobStoreHandle& handle,
                                                      const std::string& catalogue, const fs::path& aged_root) {
    const BlobStore& store = *handle;
    run(service::libraries::claim_unclaimed_store(
        store, *run(db.read([](db::Connection& c) { return core::repository::catalogue::catalogue_id(c); }))));
    const auto library = run(db.write([](db::Connection& c) {
        c.execute("INSERT INTO library (name, icon) VALUES ('R', 'book')");
        const auto id = c.last_insert_rowid();
        c.execute("INSERT INTO library_path (library_id, path) VALUES (?, '/r')", id);
        return id;
    }));
    stomp::events::EventPublisher events;
    const service::covers::CoverServices services{db, store, events};
    const auto hash_of = [&db](std::int64_t book) {
        return run(db.read([book](db::Connection& c) {
            return c.fetch_one<std::optional<std::string>>("SELECT book_cover_hash FROM book WHERE id = ?", book);
        }));
    };
    int backups = 0;
    for (const bool collected : {false, true}) {
        SCOPED_TRACE(collected ? "the backup's version collected since" : "the backup's version still stored");
        const auto book = run(db.write([library](db::Connection& c) {
            c.execute("INSERT INTO book (library_id, library_path_id) SELECT ?, id FROM library_path WHERE library_id = ?",
                      library, library);
            const auto id = c.last_insert_rowid();
            c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, 'Restored')", id);
            return id;
        }));
        const std::string cover = media::cover::book_cover_key(book, "jpg");
        const std::string thumbnail = media::cover::book_thumbnail_key(book, "jpg");
        run(service::covers::store_cover_image(services, book, solid(0), false));
        const auto backed_up = *hash_of(book);
        const auto backed_up_key = run(find_record(db, cover))->key;
        // The book's payload, recorded as an ingest records it.
        const std::string payload = bytes_of(static_cast<char>('p' + backups), 6000);
        const std::string payload_key = object_key_for_book_file(book, book, "b.epub");
        const auto put_payload = run(put_bytes_verified(store, payload_key, payload));
        run(db.write([&](db::Connection& c) {
            c.execute("INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key, "
                      "current_hash, file_size_bytes, object_etag, partial_md5) VALUES (?1, ?1, 'b.epub', '', 1, 'EPUB', "
                      "?2, ?3, ?4, ?5, ?6)",
                      book, payload_key, put_payload.sha256, static_cast<std::int64_t>(put_payload.size), put_payload.e_tag,
                      folioark::testing::document_id_of(payload));
        }));
        const auto backup = fs::path(catalogue).parent_path() / fmt::format("backup-{}.db", ++backups);
        run(db.write([&](db::Connection& c) { c.execute("VACUUM INTO ?", backup.string()); }));
        run(service::covers::store_cover_image(services, book, solid(1), false));
        // The payload written back after the backup, under a version key of its own.
        const std::string written = payload + "<!-- written back -->";
        {
            folioark::testing::AppendingWriter writer("<!-- written back -->");
            const service::metadata_update::PostUpdateServices updates{
                db, handle, fs::path(catalogue).parent_path() / "wb"};
            run(service::metadata_update::write_back_metadata(updates, payload_row(db, book), models::FormatSettings{}, writer, {}));
        }
        const auto written_key = *payload_row(db, book).object_key;
        ASSERT_EQ(name_of_version_key(written_key), payload_key);
        const auto newest = *hash_of(book);
        const auto newest_key = run(find_record(db, cover))->key;
        ASSERT_NE(newest, backed_up);
        runtime::CancellationToken never;
        if (collected) {
            age_store(db, aged_root, std::chrono::hours(24 * 400));
            run(service::libraries::collect_orphan_objects(db, store, never, false));
            ASSERT_FALSE(run(store.exists(backed_up_key))) << "the daily collection took the backup's version";
        }

        const auto report = run(service::libraries::restore_catalogue(catalogue, backup.string(), store));
        const auto expected = collected ? newest : backed_up;
        EXPECT_EQ(hash_of(book), expected);
        EXPECT_EQ(report.versions_recorded > 0, collected);
        // The thumbnail as a reader asks for it: cut again where the one recorded is not there.
        const auto thumb = run(media::cover::thumbnail_record(db, store, thumbnail, cover, expected));
        ASSERT_TRUE(thumb);
        EXPECT_TRUE(run(read_if_present(store, *thumb)));
        const auto served = served_cover(db, store, book);
        ASSERT_TRUE(served);
        EXPECT_EQ(sha256_hex(*served), expected);
        run(media::cover::complete_webp_variants(db, store, book));
        const auto webp = run(media::cover::derived_record(db, media::cover::book_cover_key(book, "webp"), expected));
        ASSERT_TRUE(webp);
        EXPECT_TRUE(run(read_if_present(store, *webp)));
        // The version the restored catalogue does not serve is kept for the retention to take.
        if (!collected) {
            EXPECT_TRUE(run(store.exists(newest_key)));
        }
        // The payload as every reader takes it, checked against its row: the backup's bytes, or
        // the newest version recorded whole (its hash, size, tag and document id).
        const auto served_payload = [&] {
            const auto row = payload_row(db, book);
            const auto copy = run(service::content::resolve_local_file(store, row));
            std::ifstream in(copy, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        const auto restored = payload_row(db, book);
        EXPECT_EQ(restored.object_key, collected ? written_key : payload_key);
        EXPECT_TRUE(served_payload() == (collected ? written : payload));
        EXPECT_EQ(run(db.read([book](db::Connection& c) {
                      return c.fetch_one<std::optional<std::string>>("SELECT partial_md5 FROM book_file WHERE id = ?", book);
                  })),
                  folioark::testing::document_id_of(collected ? written : payload));
        if (!collected) {
            EXPECT_TRUE(run(store.exists(written_key))) << "the version the restore does not serve is kept";
        }
        // The next daily collection leaves what is served.
        run(service::libraries::collect_orphan_objects(db, store, never, false));
        EXPECT_TRUE(served_cover(db, store, book) == served);
        EXPECT_TRUE(served_payload() == (collected ? written : payload));
    }
}

TEST_F(RecordedObjects, ARestoreServesTheBackupsOrTheNewestVersion) {
    restore_serves_the_backups_or_the_newest_version(db, store, dir.file("folioark.db"),
                                                     peer->data_dir() / testing::S3rverPeer::kBucket / prefix);
}

TEST(RecordedObjectsLocal, ARestoreServesTheBackupsOrTheNewestVersion) {
    db::testing::TempDir dir;
    auto store = open_local_store(dir.path() / "store", dir.path() / "cache", {});
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    run(db.run_migrations());
    restore_serves_the_backups_or_the_newest_version(db, store, dir.file("folioark.db"), dir.path() / "store");
}

// An upload whose PUT is held while its owner is deleted: for every kind recorded by name, the
// upload records nothing, and neither the name nor any version of it is left in the store.
TEST_F(RecordedObjects, AnOwnerDeletedDuringAnUploadKeepsNothingOfIt) {
    const int tried = upload_past_deleted_owners(db, *store, [&](const ObjectLayout& layout, const OwnerRow& owner,
                                                                 const std::string& name) {
        faults({{{"method", "PUT"}, {"key", versions_prefix(name)}, {"action", "stall"}, {"times", 1}}});
        std::optional<StoredRecord> recorded;
        std::exception_ptr failure;
        std::thread upload([&] {
            try {
                recorded = run(put_recorded(db, *store, name, bytes_of('u', 3000), std::nullopt, std::string(layout.name),
                                            RecordingCheck::of_kind(layout.kind, owner.id, owner.second)));
            } catch (...) {
                failure = std::current_exception();
            }
        });
        const bool held = proxy->wait_stalled(1);
        run(db.write([&](db::Connection& c) { c.execute(owner.deletion); }));
        proxy->clear();
        upload.join();
        EXPECT_TRUE(held);
        EXPECT_FALSE(failure) << error_text(failure);
        EXPECT_FALSE(recorded);
    });
    EXPECT_GE(tried, 9);
}

// The same on the local store, which has no PUT to hold: the owner goes between the write of the
// version and its recording.
TEST(RecordedObjectsLocal, AnOwnerDeletedBeforeTheRecordKeepsNothingOfTheUpload) {
    db::testing::TempDir dir;
    auto store = open_local_store(dir.path() / "store", dir.path() / "cache", {});
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    run(db.run_migrations());
    const int tried = upload_past_deleted_owners(db, *store, [&](const ObjectLayout& layout, const OwnerRow& owner,
                                                                 const std::string& name) {
        std::vector<StoredRecord> written{run(put_bytes_verified(*store, key_for_new_object(name), bytes_of('u', 3000)))};
        run(db.write([&](db::Connection& c) { c.execute(owner.deletion); }));
        const auto check = RecordingCheck::of_kind(layout.kind, owner.id, owner.second);
        EXPECT_EQ(run(record_versions(db, *store, written, check)), Recording::OwnerGone);
    });
    EXPECT_GE(tried, 9);
}

// A derivation whose PUT is held while its source changes: for each book picture the completion
// pass makes a WebP form of, and the thumbnail cut again from its cover, the derivation of the
// old source records nothing and leaves no object, and the new source's forms stay recorded and
// stored (none of them retired).
TEST_F(RecordedObjects, TheNewestSourcesDerivationWins) {
    stomp::events::EventPublisher events;
    const service::covers::CoverServices services{db, *store, events};
    struct Derivation {
        ObjectKind kind;
        // The form made: a WebP form, or the thumbnail JPEG cut again.
        bool webp;
    };
    std::vector<Derivation> derivations;
    for (const auto& layout : object_layouts()) {
        if (!layout.has_webp_form || RecordingCheck::of_kind(layout.kind, 1).owner != RecordingCheck::Owner::Book) continue;
        derivations.push_back({layout.kind, true});
        if (layout.kind == ObjectKind::Thumbnail || layout.kind == ObjectKind::AudiobookThumbnail) {
            derivations.push_back({layout.kind, false});
        }
    }
    ASSERT_EQ(derivations.size(), 6u);
    for (const auto& derivation : derivations) {
        const bool audiobook = derivation.kind == ObjectKind::AudiobookCover || derivation.kind == ObjectKind::AudiobookThumbnail;
        const auto owner = add_owner(db, derivation.kind);
        ASSERT_TRUE(owner);
        const auto book = owner->id;
        insert("INSERT INTO book_metadata (book_id, title) VALUES (?, 'Derived')", book);
        const std::string jpeg = layout_key(derivation.kind, std::to_string(book), "jpg");
        const std::string form = derivation.webp ? layout_key(derivation.kind, std::to_string(book), "webp") : jpeg;
        SCOPED_TRACE(form);
        const std::string cover = layout_key(audiobook ? ObjectKind::AudiobookCover : ObjectKind::Cover, std::to_string(book), "jpg");
        const auto cover_hash = [&] {
            return scalar<std::string>(audiobook ? "SELECT audiobook_cover_hash FROM book WHERE id = ?"
                                                 : "SELECT book_cover_hash FROM book WHERE id = ?",
                                       book);
        };
        // The old source: its pictures without WebP forms, as a bulk import leaves them, and
        // for the thumbnail's cut no thumbnail recorded.
        media::cover::defer_webp_variants(true);
        run(service::covers::store_cover_image(services, book, solid(0), audiobook));
        media::cover::defer_webp_variants(false);
        const auto old_hash = cover_hash();
        if (!derivation.webp) run(db.write([&](db::Connection& c) { repository::stored_object::remove(c, jpeg); }));

        const std::string suffix = derivation.webp ? ".webp" : ".jpg";
        const auto before = keys_under(*store, versions_prefix(form));
        faults({{{"method", "PUT"}, {"key", versions_prefix(form)}, {"suffix", suffix}, {"action", "stall"}, {"times", 1}}});
        std::optional<std::size_t> made_forms;
        std::optional<StoredRecord> cut;
        std::exception_ptr failure;
        std::thread deriving([&] {
            try {
                if (derivation.webp) made_forms = run(media::cover::complete_webp_variants(db, *store, book));
                else cut = run(media::cover::thumbnail_record(db, *store, jpeg, cover, old_hash));
            } catch (...) {
                failure = std::current_exception();
            }
        });
        const bool held = proxy->wait_stalled(1);
        // The new source, recorded with its own forms while the derivation is held.
        run(service::covers::store_cover_image(services, book, solid(2), audiobook));
        const auto new_hash = cover_hash();
        const auto source = run(find_record(db, jpeg));
        const auto newest = run(find_record(db, form));
        proxy->clear();
        deriving.join();
        EXPECT_TRUE(held);
        EXPECT_FALSE(failure) << error_text(failure);
        EXPECT_NE(new_hash, old_hash);
        ASSERT_TRUE(source && newest);
        EXPECT_FALSE(cut);
        // The completion made no form of the held picture (a thumbnail's cover comes first).
        const bool thumbnail = derivation.kind == ObjectKind::Thumbnail || derivation.kind == ObjectKind::AudiobookThumbnail;
        if (made_forms) {
            EXPECT_EQ(*made_forms, thumbnail ? 1u : 0u);
        }
        // The form served is the new source's, still stored and not retired.
        const auto served = run(find_record(db, form));
        ASSERT_TRUE(served);
        EXPECT_EQ(served->key, newest->key);
        EXPECT_EQ(served->source_sha256, derivation.webp ? source->sha256 : new_hash);
        const auto retired = run(db.read([](db::Connection& c) { return repository::stored_object::list_retired(c); }));
        for (const auto& [key, at] : retired) EXPECT_NE(key, served->key);
        // Of the form's versions only those from before, the served one and the retired ones
        // remain: the held derivation's own is gone.
        for (const auto& key : keys_under(*store, versions_prefix(form))) {
            if (!key.ends_with(suffix)) continue;
            const bool known = key == served->key || std::find(before.begin(), before.end(), key) != before.end() ||
                               std::any_of(retired.begin(), retired.end(), [&](const auto& r) { return r.first == key; });
            EXPECT_TRUE(known) << key << " is left by the derivation of the old source";
        }
    }
}

media::image::DecodedImage decoded_picture(std::size_t channel) {
    const std::string jpeg = media::cover::encode_jpeg(solid(channel));
    return media::image::decode(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
}

// A cover extracted by an import while another process (a server beside it, whose picture turns
// are its own) records the book's cover: the one recorded meanwhile stays, with nothing of the
// extracted one recorded or stored.
TEST_F(RecordedObjects, AnExtractedCoverKeepsTheCoverAnotherProcessRecordedMeanwhile) {
    const auto owner = add_owner(db, ObjectKind::Cover);
    ASSERT_TRUE(owner);
    const auto book = owner->id;
    insert("INSERT INTO book_metadata (book_id, title) VALUES (?, 'Extracted')", book);
    const service::ingest::IngestServices services{db, store, {}};
    const auto share = run(service::books::share_live_book_objects(db, book));
    const auto picture = decoded_picture(1);
    const std::string cover = media::cover::book_cover_key(book, "jpg");
    faults({{{"method", "PUT"}, {"key", versions_prefix(cover)}, {"action", "stall"}, {"times", 1}}});
    std::optional<bool> done;
    std::thread extracting([&] { done = run(service::ingest::save_extracted_covers(services, picture, share, false)); });
    const bool held = proxy->wait_stalled(1);
    const std::string other(64, 'c');
    run(db.write([&](db::Connection& c) { c.execute("UPDATE book SET book_cover_hash = ? WHERE id = ?", other, book); }));
    proxy->clear();
    extracting.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(done, std::optional<bool>(true));
    EXPECT_EQ(scalar<std::string>("SELECT book_cover_hash FROM book WHERE id = ?", book), other);
    for (const auto& name : {cover, media::cover::book_thumbnail_key(book, "jpg")}) {
        EXPECT_FALSE(run(find_record(db, name))) << name;
        EXPECT_EQ(keys_under(*store, versions_prefix(name)), std::vector<std::string>{}) << name;
    }
}

// An extracted cover whose records cannot be written leaves the book's cover hash as it was: a
// hash without its records would name a cover no reader is given.
TEST(RecordedObjectsLocal, AnExtractedCoverWhoseRecordsFailLeavesTheHashAsItWas) {
    db::testing::TempDir dir;
    auto store = open_local_store(dir.path() / "store", dir.path() / "cache", {});
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    run(db.run_migrations());
    const auto owner = add_owner(db, ObjectKind::Cover);
    ASSERT_TRUE(owner);
    run(db.write([&](db::Connection& c) {
        c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, 'Extracted')", owner->id);
        c.execute_script("CREATE TRIGGER refuse_records BEFORE INSERT ON stored_object BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    const service::ingest::IngestServices services{db, store, {}};
    const auto share = run(service::books::share_live_book_objects(db, owner->id));
    EXPECT_FALSE(run(service::ingest::save_extracted_covers(services, decoded_picture(1), share, false)));
    const auto hash = run(db.read([&](db::Connection& c) {
        return c.fetch_one<std::optional<std::string>>("SELECT book_cover_hash FROM book WHERE id = ?", owner->id);
    }));
    EXPECT_EQ(hash, std::nullopt);
    EXPECT_FALSE(run(find_record(db, media::cover::book_cover_key(owner->id, "jpg"))));
}

// The local store: concurrent cover changes of one book all answer for what they stored, and
// the cover left is served whole with the thumbnail cut with it.
TEST(RecordedObjectsLocal, ConcurrentCoverChangesLeaveOneServedCover) {
    db::testing::TempDir dir;
    auto store = open_local_store(dir.path() / "store", dir.path() / "cache", {});
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    run(db.run_migrations());
    const auto book = run(db.write([](db::Connection& c) {
        c.execute("INSERT INTO library (name, icon) VALUES ('L', 'book')");
        c.execute("INSERT INTO library_path (library_id, path) VALUES (1, '/l')");
        c.execute("INSERT INTO book (library_id, library_path_id) VALUES (1, 1)");
        const auto id = c.last_insert_rowid();
        c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, 'Cover')", id);
        return id;
    }));
    stomp::events::EventPublisher events;
    const service::covers::CoverServices services{db, *store, events};
    std::vector<std::thread> changes;
    std::atomic<int> answered{0};
    for (std::size_t i = 0; i < 6; ++i) {
        changes.emplace_back([&, i] {
            run(service::covers::store_cover_image(services, book, solid(i % 3), false));
            ++answered;
        });
    }
    for (auto& change : changes) change.join();
    EXPECT_EQ(answered.load(), 6);
    EXPECT_TRUE(served_cover(db, *store, book));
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
            for (const std::string& held : {right.substr(0, 2048), right + "more", bytes_of('x', 4096)}) {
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
