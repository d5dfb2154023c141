/*
 * Tests which users' sessions receive a published event and how long book lists are cut, paced and
 * queued on the way to them. The fixture opens one broker session for each of four users with
 * different rights, and each test publishes through the shared publisher, then reads the frames
 * from the session queues. Reading a queue empties it, so every check sees only what arrived since
 * the one before. Events sent directly have been delivered once the call returns, while those
 * queued behind their caller need settle() before anything is read. Two tests read on a thread of
 * their own while the event is still going out, because the list is too long to wait unread.
 */
#include "stomp/events.hpp"

#include "core/repository/catalogue_fixture.hpp"
#include "stomp/frame.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/condition.hpp"

#include <atomic>
#include <future>
#include <regex>
#include <thread>

namespace folioark::stomp::events {
namespace {

// A payload whose JSON form cannot be written.
struct Unwritable {};
struct UnwritableCodec {
    void write(json::Writer&, const Unwritable&) const { throw std::runtime_error("cannot write this"); }
};

}  // namespace
}  // namespace folioark::stomp::events

// An explicit specialization has to be declared in a namespace enclosing its template, so the
// namespaces above are closed first and reopened below. It must also stand before the first use of
// Unwritable as a payload.
template <>
struct folioark::json::codec_for<folioark::stomp::events::Unwritable> {
    using type = folioark::stomp::events::UnwritableCodec;
};

namespace folioark::stomp::events {
namespace {

using core::repository::testing::run;

// Each test gets its own broker, publisher and sessions on top of the catalogue database, so
// message ids, lanes and queues start fresh.
class Events : public core::repository::testing::CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        lib1 = add_library("one");
        lib2 = add_library("two");
        // admin: administrator without assignments; reader: assigned to one with a plain
        // permissions row; norow: assigned to one without a permissions row; nobody: neither.
        auto admin = add_user("admin");
        // The administrator gets no library mapping, so any library event that arrives there is
        // owed to the permission alone.
        exec("INSERT INTO user_permissions (user_id, permission_admin) VALUES (?, 1)", admin);
        auto reader = add_user("reader");
        exec("INSERT INTO user_permissions (user_id, permission_admin) VALUES (?, 0)", reader);
        exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, ?)", reader, lib1);
        auto norow = add_user("norow");
        exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, ?)", norow, lib1);
        auto nobody = add_user("nobody");
        ids = {{"admin", admin}, {"reader", reader}, {"norow", norow}, {"nobody", nobody}};
        for (const char* user : {"admin", "reader", "norow", "nobody"}) {
            // The user's name serves as session id too, which is why tests can call
            // subscribe("admin", ...) to add a destination to a session that is already open.
            auto rx = run(broker.register_session(user, ids.at(user), user));
            for (auto dest : {kBookAdd, kBooksRemove, kTaskProgress, kLog, kBookdropFile, kBookMetadataBatchProgress,
                              kLibraryHealth})
                run(broker.subscribe(user, std::string(dest), std::string(dest)));
            // The receiver is moved into the map and kept for the whole test; received() reads
            // from it later.
            queues.emplace(user, std::move(*rx));
        }
    }

    // User name to database id. Events address users by id, while the tests and the session names
    // use the name.
    std::map<std::string, std::int64_t> ids;

    // What each user received: destination -> bodies.
    std::map<std::string, std::vector<std::string>> received(const std::string& user) {
        // Takes every waiting frame without blocking and groups the bodies by destination, in
        // order of arrival. The frames are gone afterwards, so a second call returns just what
        // came in between. A user who got nothing yields an empty map, on which at() throws and
        // fails the test.
        std::map<std::string, std::vector<std::string>> out;
        while (auto text = queues.at(user).try_receive()) {
            // std::get throws if the text does not parse to a whole frame, so a malformed frame
            // fails the test instead of being skipped.
            auto f = std::get<frame::StompFrame>(frame::parse(*text));
            out[*f.header("destination")].push_back(f.body.value_or(""));
        }
        return out;
    }
    // Empties the queues of all four users, including frames for other destinations, which are
    // dropped unseen. A test that cares about two destinations must therefore send and check them
    // one after the other, or use received() once.
    std::set<std::string> receivers_of(std::string_view destination) {
        std::set<std::string> out;
        for (const char* user : {"admin", "reader", "norow", "nobody"})
            if (received(user).count(std::string(destination))) out.insert(user);
        return out;
    }

    // Until the events queued after their callers (queue_book_events) have all gone.
    void settle() {
        // A lane exists while it has a job running or waiting, so no lanes means that all queued
        // events have been dealt with. ASSERT_TRUE leaves only this helper when it fails; the test
        // itself runs on.
        ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return events.fan_out_load().lanes == 0; }));
    }

    std::int64_t lib1 = 0, lib2 = 0;
    broker::StompBroker broker;
    // Holds on to the broker and the database, so it is declared after the broker: members are
    // destroyed in reverse order, and the publisher goes first.
    EventPublisher events{broker, db};
    std::map<std::string, broker::OutboundReceiver> queues;
};

TEST_F(Events, LibraryEventsReachAdministratorsAndAssignedUsers) {
    // The ids are out of order on purpose: the body must be [3,1,2], neither sorted nor regrouped.
    run(events.notify_books_removed(lib1, {3, 1, 2}));
    settle();
    // Compares the whole map, so a frame on any other destination would fail it as well. The
    // destination is written out to pin the name clients subscribe to.
    EXPECT_EQ(received("admin"), (std::map<std::string, std::vector<std::string>>{{"/queue/books-remove", {"[3,1,2]"}}}));
    EXPECT_EQ(received("reader").at("/queue/books-remove"), std::vector<std::string>{"[3,1,2]"});
    EXPECT_EQ(received("norow").at("/queue/books-remove"), std::vector<std::string>{"[3,1,2]"});
    EXPECT_TRUE(received("nobody").empty());

    // A list of no books tells nobody anything.
    run(events.notify_books_removed(lib2, {}));
    settle();
    // The administrator hears of events in lib2 too, so an empty result comes from the empty list
    // and not from the audience.
    EXPECT_TRUE(receivers_of(kBooksRemove).empty());

    nlohmann::json summary = {{"id", 5}};
    // This overload takes no book id, so no book's restrictions come into play. No settle() is
    // needed, since the event is sent before the call returns.
    run(events.notify_book_added(lib1, summary));
    EXPECT_EQ(receivers_of(kBookAdd), (std::set<std::string>{"admin", "reader", "norow"}));
}

TEST_F(Events, BookEventsSkipUsersWhoseRestrictionsHideTheBook) {
    const auto path = add_path(lib1);
    const auto hidden = new_book(lib1, path);
    const auto shown = new_book(lib1, path);
    exec("INSERT INTO book_metadata (book_id, title) VALUES (?, 'Hidden'), (?, 'Shown')", hidden, shown);
    // The tag is stored in lower case and the rule below spells it 'Grown-ups Only', so the match
    // must ignore case for the reader to lose the book.
    exec("INSERT INTO tag (name) VALUES ('grown-ups only')");
    // The select takes every row of the tag table, which works as long as the tag just added is
    // the only one.
    exec("INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT ?, id FROM tag", hidden);
    // The same rule for the administrator, whom restrictions never narrow.
    exec("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) "
         "SELECT id, 'TAG', 'EXCLUDE', 'Grown-ups Only' FROM users WHERE username IN ('reader', 'admin')");
    // SetUp does not subscribe anyone to this destination.
    for (const char* user : {"admin", "reader", "norow", "nobody"})
        run(broker.subscribe(user, std::string(kBookUpdate), std::string(kBookUpdate)));

    // In the last case the book really lies in lib1, yet the event names lib2: the audience
    // follows the library given, so the reader and norow, both assigned to lib1 only, hear
    // nothing.
    const struct {
        std::int64_t library, book;
        std::set<std::string> receivers;
    } cases[] = {
        {lib1, hidden, {"admin", "norow"}},
        {lib1, shown, {"admin", "reader", "norow"}},
        {lib2, shown, {"admin"}},
    };
    for (const auto& c : cases) {
        run(events.broadcast_json_about_book(c.library, c.book, std::string(kBookUpdate), "{\"id\":1}"));
        EXPECT_EQ(receivers_of(kBookUpdate), c.receivers) << "book " << c.book << " of library " << c.library;
    }
    nlohmann::json summary = {{"id", hidden}};
    run(events.notify_book_added(lib1, hidden, summary));
    EXPECT_EQ(receivers_of(kBookAdd), (std::set<std::string>{"admin", "norow"}));
    // The summary still carries the hidden book's id while the call names the shown one. The
    // reader receives it, so the book argument decides who may hear, not the payload.
    run(events.notify_book_updated(lib1, shown, summary));
    EXPECT_EQ(receivers_of(kBookUpdate), (std::set<std::string>{"admin", "reader", "norow"}));
    // A library event that names no book is not narrowed by the rule.
    run(events.broadcast_json_to_library(lib1, std::string(kBookUpdate), "{}"));
    EXPECT_EQ(receivers_of(kBookUpdate), (std::set<std::string>{"admin", "reader", "norow"}));
}

TEST_F(Events, ListEventsCarryOnlyTheBooksEachUserMaySee) {
    const auto path = add_path(lib1);
    const auto hidden = new_book(lib1, path);
    // Two books in one library, one of them hidden from the reader by the tag rule, so one list
    // has to leave in two versions: both ids for the administrator and norow, one id for the
    // reader.
    const auto shown = new_book(lib1, path);
    exec("INSERT INTO book_metadata (book_id, title) VALUES (?, 'Hidden'), (?, 'Shown')", hidden, shown);
    exec("INSERT INTO tag (name) VALUES ('grown-ups only')");
    exec("INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT ?, id FROM tag", hidden);
    exec("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) "
         "SELECT id, 'TAG', 'EXCLUDE', 'Grown-ups Only' FROM users WHERE username IN ('reader', 'admin')");
    for (const char* user : {"admin", "reader", "norow", "nobody"}) {
        run(broker.subscribe(user, std::string(kBooksCoverUpdate), std::string(kBooksCoverUpdate)));
        run(broker.subscribe(user, std::string(kBookMetadataBatchUpdate), std::string(kBookMetadataBatchUpdate)));
    }
    const auto body = [](std::int64_t a, std::int64_t b) { return "[" + std::to_string(a) + "," + std::to_string(b) + "]"; };

    run(events.notify_books_removed(lib1, {hidden, shown}));
    settle();
    EXPECT_EQ(received("admin").at(std::string(kBooksRemove)), std::vector<std::string>{body(hidden, shown)});
    EXPECT_EQ(received("norow").at(std::string(kBooksRemove)), std::vector<std::string>{body(hidden, shown)});
    EXPECT_EQ(received("reader").at(std::string(kBooksRemove)), std::vector<std::string>{"[" + std::to_string(shown) + "]"});

    // Entries keep their own JSON and the order given.
    struct Cover {
        std::string cover_updated_on;
        std::int64_t id = 0;
        static constexpr auto json_record() {
            return json::record("Cover", json::required("coverUpdatedOn", &Cover::cover_updated_on),
                                json::required("id", &Cover::id));
        }
    };
    // The shown book comes first here, the reverse of the order in which the books were created,
    // so an implementation that sorted by id would be caught.
    const std::vector<Cover> covers{{"t2", shown}, {"t1", hidden}};
    // The lambda tells which book each entry is about. Filtering goes by that id and leaves the
    // entry's JSON untouched.
    run(events.broadcast_json_book_list(lib1, std::string(kBooksCoverUpdate),
                                        events.book_list_entries(covers, [](const Cover& cover) { return cover.id; })));
    const auto shown_cover = R"({"coverUpdatedOn":"t2","id":)" + std::to_string(shown) + "}";
    const auto hidden_cover = R"({"coverUpdatedOn":"t1","id":)" + std::to_string(hidden) + "}";
    EXPECT_EQ(received("admin").at(std::string(kBooksCoverUpdate)),
              std::vector<std::string>{"[" + shown_cover + "," + hidden_cover + "]"});
    EXPECT_EQ(received("reader").at(std::string(kBooksCoverUpdate)), std::vector<std::string>{"[" + shown_cover + "]"});

    // Nothing left to tell: no message at all.
    run(events.broadcast_json_book_list(lib1, std::string(kBookMetadataBatchUpdate),
                                        std::vector<BookListEntry>{{hidden, R"({"id":1,"title":"Secret"})"}}));
    // The only entry is about the hidden book, so the reader's list would be empty. Being absent
    // from this set shows that not even "[]" was sent.
    EXPECT_EQ(receivers_of(kBookMetadataBatchUpdate), (std::set<std::string>{"admin", "norow"}));
    // Another library's users hear of nothing.
    run(events.notify_books_removed(lib2, {shown}));
    settle();
    EXPECT_EQ(receivers_of(kBooksRemove), std::set<std::string>{"admin"});
}

// A list of many large entries goes out in several frames, none holding more than the bound of
// entries (one larger entry alone in its own), which together carry every entry once, in order:
// to a library's users and to one user alike.
TEST_F(Events, LargeListsGoOutInFramesOfBoundedSize) {
    run(broker.subscribe("admin", std::string(kBookMetadataBatchUpdate), std::string(kBookMetadataBatchUpdate)));
    std::vector<BookListEntry> entries;
    const auto entry = [](std::int64_t id, std::size_t bytes) {
        // The description pads the entry to a chosen size; the id and punctuation add a few bytes
        // on top, so an entry is slightly larger than the number passed in.
        return BookListEntry{id, R"({"id":)" + std::to_string(id) + R"(,"description":")" + std::string(bytes, 'd') + "\"}"};
    };
    for (std::int64_t id = 1; id <= 12; ++id) entries.push_back(entry(id, 60 * 1024));
    // Larger than the bound by its padding alone, so it cannot share a frame with anything. It
    // also splits the list: entry 14 is tiny, but may not jump ahead to join 9 to 12.
    entries.push_back(entry(13, kMaxListFrameBytes + 1));
    entries.push_back(entry(14, 10));
    // Joins the entries of all frames and compares them with the whole list, which catches losses,
    // repeats and changes of order at once. The assertions inside end only this lambda.
    const auto check = [&](const std::vector<std::string>& bodies) {
        std::vector<std::int64_t> seen;
        for (const auto& body : bodies) {
            const auto list = nlohmann::json::parse(body);
            ASSERT_TRUE(list.is_array());
            ASSERT_FALSE(list.empty());
            if (list.size() > 1) {
                // The extra 2 bytes are the square brackets. The commas between entries count
                // towards the bound.
                EXPECT_LE(body.size(), kMaxListFrameBytes + 2) << "a frame of " << list.size();
            }
            for (const auto& e : list) seen.push_back(e.at("id").get<std::int64_t>());
        }
        std::vector<std::int64_t> all;
        for (const auto& e : entries) all.push_back(e.book_id);
        EXPECT_EQ(seen, all);
        // Four of the twelve a frame, then the large one alone, then the last.
        EXPECT_EQ(bodies.size(), 5u);
    };
    run(events.broadcast_json_book_list(lib1, std::string(kBookMetadataBatchUpdate), entries));
    check(received("admin").at(std::string(kBookMetadataBatchUpdate)));
    run(events.send_json_book_list(ids.at("admin"), std::string(kBookMetadataBatchUpdate), entries));
    // The first check emptied the queue, so these frames come from send_json_book_list alone.
    check(received("admin").at(std::string(kBookMetadataBatchUpdate)));
}

// A list of many frames waits, before each frame, for its receiver's sessions to make room: a
// session that reads takes it whole, while one of the same user that reads nothing is waited for
// only until it has taken nothing for a while and then ended by its bound.
TEST_F(Events, ALongListWaitsForItsReadersAndEndsTheSilent) {
    const std::string destination(kBookMetadataBatchUpdate);
    run(broker.subscribe("admin", destination, destination));
    // A second session of the same user. Its receiver is held but never read, so its queue can
    // only fill.
    auto silent = run(broker.register_session("admin-silent", ids.at("admin"), "admin"));
    run(broker.subscribe("admin-silent", "s", destination));
    std::vector<BookListEntry> entries;
    // 60 entries of about 60 KiB are some 3.5 MiB; at four to a frame that makes 15 frames.
    for (std::int64_t id = 1; id <= 60; ++id) {
        entries.push_back({id, R"({"id":)" + std::to_string(id) + R"(,"description":")" + std::string(60 * 1024, 'd') + "\"}"});
    }
    std::atomic<bool> done{false};
    std::vector<std::int64_t> seen;
    // Reads while the main thread is still sending. Until it is joined, this thread alone may
    // touch the administrator's queue and the list of seen ids; received() on the main thread
    // would steal frames from it.
    std::thread reader([&] {
        auto& queue = queues.at("admin");
        const auto take = [&] {
            while (auto text = queue.try_receive()) {
                const auto f = std::get<frame::StompFrame>(frame::parse(*text));
                if (*f.header("destination") != destination) continue;
                for (const auto& e : nlohmann::json::parse(f.body.value_or("[]"))) seen.push_back(e.at("id").get<std::int64_t>());
            }
        };
        while (!done.load()) {
            take();
            std::this_thread::yield();
        }
        // Frames may have been queued between the last look and the flag being set, so the queue
        // is emptied once more.
        take();
    });
    const auto started = std::chrono::steady_clock::now();
    run(events.send_json_book_list(ids.at("admin"), destination, entries));
    const auto took = std::chrono::steady_clock::now() - started;
    // The flag must be set before join(), since the thread loops until it sees it. Only after the
    // join may the seen ids be read without a lock.
    done.store(true);
    reader.join();
    std::vector<std::int64_t> all;
    for (const auto& e : entries) all.push_back(e.book_id);
    EXPECT_EQ(seen, all) << "the reader lost entries";
    EXPECT_FALSE(run(broker.subscriptions_of("admin-silent"))) << "the silent session was not ended";
    EXPECT_TRUE(run(broker.subscriptions_of("admin")));
    // Ending the session also dropped the frames it had not read.
    EXPECT_EQ(silent->bytes(), 0u);
    EXPECT_LT(took, broker::kEventPatience) << "waited past its patience";
}

// An event about books reads and makes nothing while none of its receivers listens: not while
// nobody listens on its destination, nor while only users who may not hear it do. Once one does,
// each entry is made once.
TEST_F(Events, ABookEventIsMadeOnlyWhileOneOfItsReceiversListens) {
    const std::string destination = "/queue/probe";
    // The book lies in lib2, to which only the administrator has access, so the reader is outside
    // the audience whether the library is named or looked up from the book.
    const auto path = add_path(lib2);
    const auto book = new_book(lib2, path);
    std::atomic<int> calls{0};
    // Builds a new event on each call, because an event is handed over when it is sent. The maker
    // counts its calls, and entries_made() counts on the publisher's side.
    const auto event = [&](BookEventAudience audience) {
        return BookEvent{{destination}, audience, true, [&](core::db::Connection&, std::span<const std::int64_t> ids) {
                             ++calls;
                             std::vector<BookListEntry> out;
                             for (const auto id : ids) out.push_back({id, "{\"id\":" + std::to_string(id) + "}"});
                             return out;
                         }};
    };
    // Tries both ways out, the direct one and the lane, and settles before reading the counters
    // because the queued job may run after its call has returned. Both counters must still be 0,
    // so it can be used only before the first event that is really made.
    const auto silent = [&](const char* why, BookEventAudience audience) {
        run(events.send_book_event(event(audience), {book}));
        run(events.queue_book_events(ids.at("admin"), "probe", {event(audience)}, {book}));
        settle();
        EXPECT_EQ(calls.load(), 0) << why;
        EXPECT_EQ(events.entries_made(), 0u) << why;
    };
    silent("nobody listens", ToLibrary{lib2});
    silent("nobody listens", ToEntryLibraries{});
    silent("nobody listens", ToUser{ids.at("reader")});
    // The reader listens, but is assigned another library, and is not the user named.
    run(broker.subscribe("reader", "probe", destination));
    silent("a listener of another library", ToLibrary{lib2});
    silent("a listener of another library", ToEntryLibraries{});
    silent("another user listens", ToUser{ids.at("admin")});
    EXPECT_TRUE(received("reader").empty());

    run(broker.subscribe("admin", "probe", destination));
    // Same event as in the silent cases, but now the administrator listens: one call of the maker,
    // one entry, one frame. The reader still listens as well and still gets nothing.
    run(events.send_book_event(event(ToEntryLibraries{}), {book}));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(events.entries_made(), 1u);
    EXPECT_EQ(received("admin").at(destination), std::vector<std::string>{"[{\"id\":" + std::to_string(book) + "}]"});
    EXPECT_TRUE(received("reader").empty());
}

// The entries of a long event are made a few books at a time, and each once however many
// receivers hear of it: what is made at once never grows with the event. Entries of one size
// are made about a frame's worth at a time; small entries before large ones make no more than
// kMaxEntriesMadeAtOnce of the large ones be made at once.
TEST_F(Events, EntriesAreMadeAFewAtATimeAndOnceForAllTheirReceivers) {
    const std::string destination(kBookMetadataBatchUpdate);
    for (const char* user : {"admin", "reader", "norow"}) run(broker.subscribe(user, "batch", destination));
    constexpr std::int64_t kBooks = 40;
    struct Case {
        const char* name;
        // The sizes are padding only. In the largest case the rest of an entry, such as
        // {"id":40,"d":""}, is 16 bytes, so the 64 allowed per entry in the bounds below are
        // ample.
        std::size_t small_bytes, large_bytes;  // the first half's entries, then the second's
        std::size_t most_at_once;
    };
    const Case cases[] = {
        {"entries of one size", 20 * 1024, 20 * 1024, kMaxListFrameBytes + 20 * 1024 + 64},
        {"small entries, then large ones", 100, 30 * 1024, kMaxEntriesMadeAtOnce * (30 * 1024 + 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> book_ids;
        for (std::int64_t id = 1; id <= kBooks; ++id) book_ids.push_back(id);
        // Gathers ids over all calls of the maker. With three receivers, an entry made once per
        // receiver would show up here as a repeat.
        std::vector<std::int64_t> made;
        std::size_t most_at_once = 0;
        const auto bytes_of = [&](std::int64_t id) { return id <= kBooks / 2 ? c.small_bytes : c.large_bytes; };
        // The maker refers to locals of this loop, which is sound because run() returns only when
        // the event has been sent.
        BookEvent event{{destination}, ToLibrary{lib1}, true, [&](core::db::Connection&, std::span<const std::int64_t> chunk) {
                            std::vector<BookListEntry> out;
                            std::size_t bytes = 0;
                            for (const auto id : chunk) {
                                made.push_back(id);
                                out.push_back({id, R"({"id":)" + std::to_string(id) + R"(,"d":")" +
                                                       std::string(bytes_of(id), 'd') + "\"}"});
                                bytes += out.back().json.size();
                            }
                            most_at_once = std::max(most_at_once, bytes);
                            return out;
                        }};
        run(events.send_book_event(std::move(event), book_ids));
        EXPECT_EQ(made, book_ids) << "each book's entry made once, in order";
        EXPECT_LE(most_at_once, c.most_at_once) << "made at once";
        for (const char* user : {"admin", "reader", "norow"}) {
            std::vector<std::int64_t> seen;
            const auto got = received(user);
            for (const auto& body : got.at(destination)) {
                EXPECT_LE(body.size(), kMaxListFrameBytes + 2) << user;
                for (const auto& e : nlohmann::json::parse(body)) seen.push_back(e.at("id").get<std::int64_t>());
            }
            EXPECT_EQ(seen, book_ids) << user;
        }
    }
}

// The events a change leaves behind wait on the lane of the user who made it: the call returns
// while the lane's job runs, a job of a kind already waiting there takes the later ids into its
// own (each once), and another user's lane runs meanwhile.
TEST_F(Events, ALaneRunsOneJobAtATimeAndAWaitingKindTakesTheLaterIds) {
    const std::string destination = "/queue/probe";
    run(broker.subscribe("admin", "probe", destination));
    std::promise<void> release;
    // A shared future can be copied into every maker, and one set_value() releases all who wait on
    // it.
    const auto gate = release.get_future().share();
    std::atomic<bool> first{true};
    std::atomic<int> held{0};
    const auto event = [&] {
        return BookEvent{{destination}, ToUser{ids.at("admin")}, true, [&, gate](core::db::Connection&, std::span<const std::int64_t> chunk) {
                             // exchange() lets exactly one call through, whichever comes first.
                             // Later makers, those on the other lane included, run without
                             // waiting.
                             if (first.exchange(false)) {
                                 ++held;
                                 gate.wait();
                             }
                             std::vector<BookListEntry> out;
                             // The entry's JSON is just the id, so a frame's body shows directly
                             // which ids a job carried.
                             for (const auto id : chunk) out.push_back({id, std::to_string(id)});
                             return out;
                         }};
    };
    // These ids only choose the lane. The events themselves go to the administrator, whose queue
    // shows the order in which jobs ran.
    const std::int64_t one = 7, two = 8;
    run(events.queue_book_events(one, "k", {event()}, {1, 2, 3}));
    // The first job must be known to be running before more is queued, because only a waiting job
    // takes in later ids.
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return held.load() == 1; }));
    // Id 3 is in the running job already, yet it is kept: what that job read may be older than
    // this change. So 3 is sent twice, in [1,2,3] and in [3,4,5].
    run(events.queue_book_events(one, "k", {event()}, {3, 4}));
    run(events.queue_book_events(one, "k", {event()}, {5, 4}));
    run(events.queue_book_events(one, "other", {event()}, {9}));
    const auto load = events.fan_out_load();
    EXPECT_EQ(load.lanes, 1u);
    EXPECT_EQ(load.waiting, 2u) << "one waiting job of each kind";
    // Only waiting jobs count: kind "k" holds 3 and 4 and gains 5, its second 4 being dropped, and
    // "other" holds 9. The running job's 1, 2 and 3 are left out.
    EXPECT_EQ(load.ids, 4u) << "3, 4 and 5 once, and 9";
    run(events.queue_book_events(two, "k", {event()}, {6}));
    // The first lane is still held at the gate, so one lane left means the other has finished.
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return events.fan_out_load().lanes == 1; }));
    EXPECT_EQ(received("admin").at(destination), std::vector<std::string>{"[6]"}) << "another user's lane ran meanwhile";
    // The held lane can finish only after this, so settle() has to come later.
    release.set_value();
    settle();
    EXPECT_EQ(received("admin").at(destination), (std::vector<std::string>{"[1,2,3]", "[3,4,5]", "[9]"}));
}

// An event that fails ends its job: the events queued after it report on the same books and
// are not sent, whether the maker logged why itself (EventAbandoned) or not.
TEST_F(Events, AnEventThatFailsEndsItsJob) {
    const std::string destination = "/queue/probe";
    run(broker.subscribe("admin", "probe", destination));
    // The maker keeps a reference to the counter, so the counter must live until the job is done;
    // each use is followed by settle() in the same scope.
    const auto fine = [&](std::atomic<int>& calls) {
        return BookEvent{{destination}, ToUser{ids.at("admin")}, true, [&calls](core::db::Connection&, std::span<const std::int64_t> chunk) {
                             ++calls;
                             std::vector<BookListEntry> out;
                             for (const auto id : chunk) out.push_back({id, std::to_string(id)});
                             return out;
                         }};
    };
    const std::function<void()> failures[] = {[] { throw EventAbandoned(); }, [] { throw std::runtime_error("no table"); }};
    for (const auto& fail : failures) {
        std::atomic<int> later{0};
        BookEvent failing{{destination}, ToUser{ids.at("admin")}, true,
                          [fail](core::db::Connection&, std::span<const std::int64_t>) -> std::vector<BookListEntry> {
                              fail();
                              return {};
                          }};
        // Both events sit in one job, the failing one first. The second would succeed by itself,
        // so its count of 0 shows that the failure stopped it.
        run(events.queue_book_events(ids.at("admin"), "k", {std::move(failing), fine(later)}, {1, 2}));
        settle();
        EXPECT_EQ(later.load(), 0);
        EXPECT_TRUE(received("admin").empty());
    }
    // The lane goes on with the next job.
    std::atomic<int> next{0};
    run(events.queue_book_events(ids.at("admin"), "k", {fine(next)}, {3}));
    settle();
    EXPECT_EQ(next.load(), 1);
    EXPECT_EQ(received("admin").at(destination), std::vector<std::string>{"[3]"});
}

// 16 sessions of one account that subscribe and never read, beside one session of another
// account that reads every frame, and an event of 2,000 books to both: the reader has every
// entry, in order and in frames of at most the bound; the silent sessions are ended, what they
// held dropped, and never held more than their bounds; no queue ever holds more than its own.
TEST_F(Events, SilentSessionsOfOneAccountNeverCostAReaderOfAnotherItsEvents) {
    const std::string destination(kBookMetadataBatchUpdate);
    constexpr int kSilent = 16;
    constexpr std::int64_t kBooks = 2000;
    const auto bounds = broker.bounds();
    std::vector<broker::OutboundReceiver> silent;
    for (int i = 0; i < kSilent; ++i) {
        const std::string id = "silent-" + std::to_string(i);
        // The receivers stay in the vector unread, so the frames pile up against the bounds of one
        // account, shared by all 16 sessions.
        silent.push_back(std::move(*run(broker.register_session(id, ids.at("reader"), "reader"))));
        run(broker.subscribe(id, "batch", destination));
    }
    // Uses the session opened in SetUp. This user is assigned to lib1 and has no restrictions, so
    // all 2,000 entries are due.
    run(broker.subscribe("norow", "batch", destination));
    std::atomic<bool> done{false};
    std::vector<std::int64_t> seen;
    std::size_t largest = 0, deepest = 0, most_of_silent = 0;
    std::thread reader([&] {
        auto& queue = queues.at("norow");
        const auto take = [&] {
            // Both depths are sampled just before the queue is emptied, when it is at its fullest
            // for this round. The second adds up the queued bytes of the whole silent account.
            deepest = std::max(deepest, queue.bytes());
            most_of_silent = std::max(most_of_silent, broker.queued_bytes_of(ids.at("reader")));
            while (auto text = queue.try_receive()) {
                const auto f = std::get<frame::StompFrame>(frame::parse(*text));
                if (*f.header("destination") != destination) continue;
                largest = std::max(largest, f.body.value_or("").size());
                for (const auto& e : nlohmann::json::parse(f.body.value_or("[]"))) seen.push_back(e.at("id").get<std::int64_t>());
            }
        };
        while (!done.load()) {
            take();
            std::this_thread::yield();
        }
        take();
    });
    std::vector<std::int64_t> book_ids;
    for (std::int64_t id = 1; id <= kBooks; ++id) book_ids.push_back(id);
    BookEvent event{{destination}, ToLibrary{lib1}, true, [](core::db::Connection&, std::span<const std::int64_t> chunk) {
                        std::vector<BookListEntry> out;
                        for (const auto id : chunk) {
                            // About 2 KB an entry, so the event comes to some 4 MB and must pass
                            // through the reader's queue in many frames.
                            out.push_back({id, R"({"id":)" + std::to_string(id) + R"(,"d":")" + std::string(2000, 'd') + "\"}"});
                        }
                        return out;
                    }};
    run(events.send_book_event(std::move(event), book_ids));
    done.store(true);
    reader.join();
    EXPECT_EQ(seen, book_ids) << "the reader of another account lost entries";
    EXPECT_LE(largest, kMaxListFrameBytes + 2);
    EXPECT_LE(deepest, bounds.session_bytes);
    EXPECT_LE(most_of_silent, bounds.user_bytes);
    for (int i = 0; i < kSilent; ++i) {
        EXPECT_FALSE(run(broker.subscriptions_of("silent-" + std::to_string(i)))) << i << " was not ended";
        // The receiver outlives its session and can still be asked; it holds nothing once the
        // session is ended.
        EXPECT_EQ(silent[i].bytes(), 0u) << i;
    }
    EXPECT_TRUE(run(broker.subscriptions_of("norow")));
}

TEST_F(Events, BooksDeletedForGoodReachWhoCouldSeeThemBefore) {
    const auto path = add_path(lib1);
    const auto hidden = new_book(lib1, path);
    const auto shown = new_book(lib1, path);
    // The reader's rule below excludes from age 12: the book rated 18 is hidden and the one rated
    // 6 stays visible.
    exec("INSERT INTO book_metadata (book_id, title, age_rating) VALUES (?, 'Hidden', 18), (?, 'Shown', 6)", hidden, shown);
    exec("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) "
         "SELECT id, 'AGE_RATING', 'EXCLUDE', '12' FROM users WHERE username = 'reader'");
    // Who may see which book has to be worked out while the rows exist. After the deletes neither
    // the library nor the age rating can be looked up, so the result is kept and handed to
    // notify_books_removed().
    auto audience = run(events.book_audience(lib1, {hidden, shown}));
    exec("DELETE FROM book_metadata");
    exec("DELETE FROM book");
    run(events.notify_books_removed(std::move(audience)));
    settle();
    EXPECT_EQ(received("reader").at(std::string(kBooksRemove)), std::vector<std::string>{"[" + std::to_string(shown) + "]"});
    EXPECT_EQ(received("norow").at(std::string(kBooksRemove)).size(), 1u);
    EXPECT_TRUE(received("nobody").empty());
}

TEST_F(Events, AdministratorEventsReachAdministratorsOnly) {
    nlohmann::json progress = {{"taskId", "t"}};
    run(events.notify_task_progress(progress));
    EXPECT_EQ(receivers_of(kTaskProgress), std::set<std::string>{"admin"});
    run(events.notify_bookdrop_file(progress));
    EXPECT_EQ(receivers_of(kBookdropFile), std::set<std::string>{"admin"});
    run(events.publish_log("sent"));
    auto bodies = received("admin").at(std::string(kLog));
    // Checked with ASSERT so that bodies[0] is not read from an empty list.
    ASSERT_EQ(bodies.size(), 1u);
    // Fixes the order of the fields and allows a fraction of 0, 3, 6 or 9 digits, because the time
    // is the real clock's and its trailing zeros vary.
    EXPECT_TRUE(std::regex_match(bodies[0], std::regex(R"(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00","message":"sent","severity":"INFO"\})")))
        << bodies[0];
    for (const char* user : {"reader", "norow", "nobody"}) EXPECT_TRUE(received(user).empty()) << user;
}

TEST_F(Events, NamedUserAndTopicReachAnyone) {
    nlohmann::json progress = {{"done", 1}};
    // The user named has neither a library nor a permissions row, so being named is enough.
    run(events.notify_metadata_batch_progress(ids.at("nobody"), progress));
    EXPECT_EQ(receivers_of(kBookMetadataBatchProgress), std::set<std::string>{"nobody"});
    run(events.broadcast_topic(std::string(kLibraryHealth), nlohmann::json::object()));
    EXPECT_EQ(receivers_of(kLibraryHealth), (std::set<std::string>{"admin", "reader", "norow", "nobody"}));
}

TEST_F(Events, PermissionChangesCountFromTheNextEvent) {
    // The reader's session has been open since SetUp. The new right counts at once, so permissions
    // are read for each event and not remembered from registration.
    exec("UPDATE user_permissions SET permission_admin = 1 WHERE user_id = (SELECT id FROM users WHERE username = 'reader')");
    run(events.notify_task_progress(nlohmann::json::object()));
    EXPECT_EQ(receivers_of(kTaskProgress), (std::set<std::string>{"admin", "reader"}));
}

TEST_F(Events, UnwritablePayloadSendsNothing) {
    // One call for each kind of audience: administrators, a library, one user and a topic. None of
    // them lets the codec's exception reach the caller, which would fail the test.
    run(events.notify_task_progress(Unwritable{}));
    run(events.notify_book_added(lib1, Unwritable{}));
    run(events.send_to_user(ids.at("nobody"), std::string(kLog), Unwritable{}));
    run(events.broadcast_topic(std::string(kLibraryHealth), Unwritable{}));
    for (const char* user : {"admin", "reader", "norow", "nobody"}) EXPECT_TRUE(received(user).empty()) << user;
    // Nothing built, so no message id was used.
    run(events.publish_log("x"));
    // Read straight from the queue, because received() keeps only the body and this check needs a
    // header. Id 1 shows that the four failed sends used up no number.
    auto f = std::get<frame::StompFrame>(frame::parse(*queues.at("admin").try_receive()));
    EXPECT_EQ(*f.header("message-id"), "1");
}

TEST_F(Events, FailedUserReadSendsNothing) {
    // Makes every query on the users table fail. Without it the audience is unknown, and then
    // nobody is told, administrators included; the error does not reach the caller either.
    exec("ALTER TABLE users RENAME TO users_gone");
    run(events.notify_books_removed(lib1, {1}));
    settle();
    run(events.publish_log("x"));
    for (const char* user : {"admin", "reader", "norow", "nobody"}) EXPECT_TRUE(received(user).empty()) << user;
}

TEST_F(Events, PublisherWithoutBrokerDoesNothing) {
    // Built without broker or database. Each call returns quietly, even with a payload that cannot
    // be written, so callers need not ask active() first.
    EventPublisher none;
    EXPECT_FALSE(none.active());
    EXPECT_EQ(none.broker(), nullptr);
    run(none.publish_log("x"));
    run(none.notify_books_removed(lib1, {1}));
    run(none.notify_task_progress(Unwritable{}));
    for (const char* user : {"admin", "reader", "norow", "nobody"}) EXPECT_TRUE(received(user).empty()) << user;
}

TEST(LogNotification, Rfc3339Fractions) {
    // Nanoseconds since the epoch: 1.7 billion seconds give 1.7e18, which still fits a signed
    // 64-bit integer.
    const std::int64_t second = 1'700'000'000LL * 1'000'000'000LL;
    EXPECT_EQ(rfc3339_utc(second), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(rfc3339_utc(second + 500'000'000), "2023-11-14T22:13:20.500+00:00");
    // 120,000 ns are 120 microseconds. Three digits cannot hold them, so six are written, trailing
    // zero included; the 7 ns below need all nine.
    EXPECT_EQ(rfc3339_utc(second + 120'000), "2023-11-14T22:13:20.000120+00:00");
    EXPECT_EQ(rfc3339_utc(second + 7), "2023-11-14T22:13:20.000000007+00:00");
}

}  // namespace
}  // namespace folioark::stomp::events
