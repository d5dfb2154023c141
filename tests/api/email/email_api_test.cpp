// The e-mail routes over real HTTP against the assembled application: providers and recipients
// across users, defaults, sealed passwords, the checks of a send in their order, books sent
// through the API arriving at two real SMTP servers, and a server that never answers.

#include "../router/app_fixture.hpp"
#include "core/blob/local_backend.hpp"
#include "core/blob/object_key.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/mail_parse.hpp"
#include "service/mail/dispatch.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "support/condition.hpp"
#include "support/mail_peers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <future>
#include <thread>

namespace folioark::api::testing {
namespace {

using nlohmann::json;
namespace mail_peers = folioark::testing::mail;

// Each test gets its own application over a temporary directory. Requests go out through curl, so
// a test sees what a client sees, while the helpers reach the same database and object store
// directly to set up rows the API does not create and to check what was really stored. A send
// finishes after its request was answered, so what it leaves behind is polled for, within a bound,
// by audit() and wait_for_sessions().
class EmailApi : public ::testing::Test {
protected:
    // `open_store` builds the object store over its root and cache directory (by default the local store).
    using OpenStore = std::function<core::blob::BlobStoreHandle(const std::filesystem::path&, const std::filesystem::path&)>;
    // The lambda runs while app is being constructed and already uses scratch, loopback_public and
    // blob. Derived fixtures pass another timeout or store here because nothing of theirs can step
    // in between the state being filled and the application being built.
    explicit EmailApi(std::chrono::seconds smtp_timeout = std::chrono::seconds(10), OpenStore open_store = {})
        : app([this, smtp_timeout, open_store](AppState& state) {
              // An empty std::function tests false, so a fixture that passes no open_store gets
              // the plain local store under scratch.
              state.blob = open_store ? open_store(scratch.path() / "store", scratch.path() / "cache")
                                      : core::blob::open_local_store(scratch.path() / "store", scratch.path() / "cache", {});
              state.config.storage.cache_dir = (scratch.path() / "cache").string();
              // A fixed key of 32 bytes. Tests open sealed values through the same box in
              // app.state().secrets, so they can compare the clear text.
              state.secrets = service::secrets::SecretBox::from_key(std::string(32, 'K'));
              // The peer that offers TLS presents a certificate from this test authority, so the
              // mail client has to be told to accept that authority.
              state.mail.smtp_ca_file = mail_peers::test_ca().ca_cert.string();
              state.mail.smtp_timeout = smtp_timeout;
              // The peers play public mail servers unless a test makes loopback internal again.
              state.remote_url_policy = std::make_shared<const service::remote_fetch::UrlPolicy>(
                  service::remote_fetch::UrlPolicy{[this](const boost::asio::ip::address& a) {
                      return (loopback_public && a == boost::asio::ip::make_address("127.0.0.1")) ||
                             service::remote_fetch::UrlPolicy::strict().allows(a);
                  }});
              // The test keeps the handle the application uses, so a payload written by file() is
              // found by the send that reads it.
              blob = state.blob;
          }) {}

    // The database is new for each test, so the two libraries get ids 1 and 2, which the path rows
    // rely on. Alice and Bob may send by e-mail; Carol can see the main library but lacks that
    // right, which separates a refusal for the right from one for the book.
    void SetUp() override {
        admin_id = app.add_user("admin", {"permission_admin"});
        alice_id = app.add_user("alice", {"permission_email_book"});
        bob_id = app.add_user("bob", {"permission_email_book"});
        carol_id = app.add_user("carol", {});
        admin = app.token_for(admin_id, "admin");
        alice = app.token_for(alice_id, "alice");
        bob = app.token_for(bob_id, "bob");
        carol = app.token_for(carol_id, "carol");
        app.exec("INSERT INTO library (name, icon) VALUES ('Main', 'b'), ('Hidden', 'h')");
        app.exec("INSERT INTO library_path (library_id, path) VALUES (1, '/a'), (2, '/b')");
        // Library 2 is mapped to nobody, so a book in it exists but is out of reach for these
        // users.
        for (const auto id : {alice_id, bob_id, carol_id}) {
            app.exec(fmt::format("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({}, 1)", id));
        }
    }

    struct Answer {
        int status = 0;
        json body;
        std::string text;
    };
    // curl prints the status on a line of its own after the body, and the split is at the last
    // newline, so a body with newlines in it stays whole. For example, the output {"id":3},
    // newline, 201 becomes text {"id":3} and status 201. An empty token sends no Authorization
    // header at all, which is how the tests ask as nobody.
    Answer call(const std::string& method, const std::string& path, const std::string& token,
                std::optional<std::string> body = std::nullopt) {
        std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", app.url("/api/v2/email" + path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        const auto out = curl(args).out;
        const auto nl = out.rfind('\n');
        Answer a;
        a.status = std::stoi(out.substr(nl + 1));
        a.text = out.substr(0, nl);
        // Parsing with exceptions off turns a reply that is not JSON into a discarded value; the
        // raw text is kept for the failure message. An empty reply, as with a 204, leaves the body
        // null.
        if (!a.text.empty()) a.body = json::parse(a.text, nullptr, false);
        return a;
    }
    // Reads one value straight from the application's database, so a test can hold what was stored
    // against what was answered.
    template <class T>
    T scalar(const std::string& sql) {
        return app.runtime().block_on(app.db().read([sql](core::db::Connection& c) { return c.fetch_one<T>(sql); }));
    }
    // The insert and the question for its id run in one write on one connection. SQLite keeps the
    // last rowid per connection, so asking for it in a second call could give another insert's id.
    std::int64_t insert(const std::string& sql) {
        return app.runtime().block_on(app.db().write([sql](core::db::Connection& c) {
            c.execute(sql);
            return c.last_insert_rowid();
        }));
    }

    // A provider created through the API; returns its id.
    std::int64_t provider(const std::string& token, const std::string& name, bool shared = false, int port = 25,
                          bool start_tls = false, bool auth = false) {
        const auto a = call("POST", "/providers", token,
                            json{{"name", name}, {"host", "127.0.0.1"}, {"port", port},
                                 {"username", "library@example.org"}, {"password", "pw-" + name},
                                 {"auth", auth}, {"startTls", start_tls}, {"shared", shared}}
                                .dump());
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns one. An error object without an id gives 0.
        EXPECT_EQ(a.status, 201) << a.text;
        return a.body.value("id", std::int64_t{0});
    }
    std::int64_t recipient(const std::string& token, const std::string& email, bool is_default = false) {
        const auto a = call("POST", "/recipients", token,
                            json{{"email", email}, {"name", "R"}, {"defaultRecipient", is_default}}.dump());
        EXPECT_EQ(a.status, 201) << a.text;
        return a.body.value("id", std::int64_t{0});
    }
    // The library id doubles as the library path id, which works because SetUp gave library 1 path
    // 1 and library 2 path 2. With nullopt no metadata row is written at all, which is different
    // from an empty title.
    std::int64_t book(std::int64_t library, std::optional<std::string> title) {
        const auto id = insert(fmt::format("INSERT INTO book (library_id, library_path_id) VALUES ({0}, {0})", library));
        if (title) {
            app.runtime().block_on(app.db().write([id, t = *title](core::db::Connection& c) {
                c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", id, t);
            }));
        }
        return id;
    }
    // The row comes first because the object key contains its id; the payload is then stored under
    // that key. The book type is EPUB whatever the name, even for a .pdf or .jpg, so a test that
    // expects application/pdf is not getting it from this column.
    std::int64_t file(std::int64_t book_id, const std::string& name, const std::string& payload, bool is_book = true) {
        const auto id = app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            c.execute("INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, current_hash) "
                      "VALUES (?, ?, '', ?, 'EPUB', ?)",
                      book_id, name, is_book ? 1 : 0, crypto::to_hex(crypto::sha256(payload)));
            return c.last_insert_rowid();
        }));
        app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*blob, core::blob::object_key_for_book_file(book_id, id, name), payload));
        return id;
    }
    // The audit rows of an action, waiting (bounded) for the background send to write them.
    std::vector<std::string> audit(const std::string& action, std::size_t wait_for = 0) {
        std::vector<std::string> rows;
        // At most 150 rounds with 100 ms between them, about 15 seconds. Running out of time is
        // not an error here: the rows found so far are returned, so callers check the size
        // themselves.
        for (int i = 0; i < 150; ++i) {
            rows = app.runtime().block_on(app.db().read([action](core::db::Connection& c) {
                return c.fetch_all<std::string>("SELECT description FROM audit_log WHERE action = ? ORDER BY id", action);
            }));
            // With wait_for left at 0 the first read ends the loop. Such a call sees what is there
            // at that moment, so it also proves that a row was written before the reply came back.
            if (rows.size() >= wait_for) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return rows;
    }
    // Polls the peer for about 15 seconds at most and returns whatever it has, which may be fewer
    // sessions than asked for; callers assert the size before they index. The peer's list grows
    // over the test, so a second mail is waited for with a count of 2, not 1.
    json wait_for_sessions(folioark::testing::LinePeer& peer, std::size_t count) {
        json got = json::array();
        for (int i = 0; i < 150 && got.size() < count; ++i) {
            got = mail_peers::sessions(peer);
            if (got.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return got;
    }
    std::string ids(std::int64_t id) { return "/" + std::to_string(id); }

    // The order of these members matters. The constructor's lambda uses scratch, blob and
    // loopback_public while app is built, so they have to be declared before it; they are also
    // destroyed after it, so the application never outlives its directory or the flag its policy
    // reads.
    folioark::testing::TempDir scratch;
    core::blob::BlobStoreHandle blob;
    // Atomic because the policy reads it from the application's side while the test's thread sets
    // it.
    std::atomic<bool> loopback_public{true};
    AppFixture app;
    std::int64_t admin_id = 0, alice_id = 0, bob_id = 0, carol_id = 0;
    std::string admin, alice, bob, carol;
};

// The rows of the table run in order and change the data as they go, so their order is part of the
// test: the recipient is read and edited before its DELETE, and the shared provider is deleted
// last because earlier rows still need it.
TEST_F(EmailApi, ProvidersAndRecipientsAcrossUsers) {
    const auto a_private = provider(alice, "Alice SMTP");
    const auto a_shared = provider(alice, "House SMTP", true);
    const auto b_own = provider(bob, "Bob SMTP");
    const auto a_recipient = recipient(alice, "alice@kindle.com");
    const auto edit = [](const char* name, bool shared) {
        // The empty password leaves the stored one alone, so these edits touch only the other
        // fields. The shared flag is passed along to keep each provider as visible as it was.
        return json{{"name", name}, {"host", "h"}, {"port", 2525}, {"username", "u@x.org"}, {"password", ""}, {"shared", shared}}
            .dump();
    };

    // Lists: the caller's own providers and every shared one, by id; recipients only the caller's.
    const auto listed = call("GET", "/providers", bob);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body.size(), 2u);
    EXPECT_EQ(listed.body[0]["id"], a_shared);
    EXPECT_EQ(listed.body[1]["id"], b_own);
    // Alice's two are her own private and shared ones. Bob's private provider does not appear for
    // her.
    EXPECT_EQ(call("GET", "/providers", alice).body.size(), 2u);
    EXPECT_TRUE(call("GET", "/recipients", bob).body.empty());
    EXPECT_EQ(call("GET", "/recipients", alice).body.size(), 1u);
    // The search is in the raw reply and not in parsed fields, so a password would be found under
    // any key and at any depth.
    EXPECT_EQ(listed.text.find("password"), std::string::npos);
    EXPECT_EQ(listed.text.find("pw-"), std::string::npos);

    const auto rec = json{{"email", "x@kindle.com"}, {"name", "X"}}.dump();
    // The administrator's column equals Bob's in every row: being an administrator opens nobody
    // else's private provider or recipient. A shared provider may be read and chosen as default by
    // others, but just its owner edits or deletes it. A null refusal means that the message is not
    // compared.
    const struct {
        const char* method;
        std::string path;
        std::optional<std::string> body;
        // alice (owner), bob (other user), admin (other user, administrator)
        int as_alice, as_bob, as_admin;
        const char* refusal;
    } rows[] = {
        {"GET", "/providers" + ids(a_private), {}, 200, 403, 403, "Access denied"},
        {"GET", "/providers" + ids(a_shared), {}, 200, 200, 200, nullptr},
        {"PUT", "/providers" + ids(a_shared), edit("Shared renamed", true), 200, 403, 403, "Access denied"},
        {"PUT", "/providers" + ids(a_private), edit("Private renamed", false), 200, 403, 403, "Access denied"},
        {"PATCH", "/providers" + ids(a_private) + "/set-default", {}, 200, 403, 403, "Access denied"},
        {"PATCH", "/providers" + ids(a_shared) + "/set-default", {}, 200, 200, 200, nullptr},
        {"GET", "/providers/999", {}, 404, 404, 404, "Email provider not found"},
        {"GET", "/providers/abc", {}, 400, 400, 400, nullptr},
        {"GET", "/recipients" + ids(a_recipient), {}, 200, 403, 403, "Access denied"},
        {"PUT", "/recipients" + ids(a_recipient), rec, 200, 403, 403, "Access denied"},
        {"PATCH", "/recipients" + ids(a_recipient) + "/set-default", {}, 200, 403, 403, "Access denied"},
        {"DELETE", "/recipients" + ids(a_recipient), {}, 200, 403, 403, "Access denied"},
        {"GET", "/recipients/999", {}, 404, 404, 404, "Email recipient not found"},
        {"DELETE", "/providers" + ids(a_shared), {}, 200, 403, 403, "Access denied"},
    };
    for (const auto& r : rows) {
        const std::string what = std::string(r.method) + " " + r.path;
        // Every row answers 401 without a token, also the unknown id 999 and the malformed abc, so
        // a caller who is not logged in cannot find out which ids exist.
        EXPECT_EQ(call(r.method, r.path, "", r.body).status, 401) << what;
        const auto as_bob = call(r.method, r.path, bob, r.body);
        EXPECT_EQ(as_bob.status, r.as_bob) << what << " " << as_bob.text;
        if (r.refusal && r.as_bob >= 400) {
            EXPECT_EQ(as_bob.body["message"], r.refusal) << what;
        }
        EXPECT_EQ(call(r.method, r.path, admin, r.body).status, r.as_admin) << what;
        // The owner last, so a DELETE that succeeds does not hide the others' refusals.
        EXPECT_EQ(call(r.method, r.path, alice, r.body).status, r.as_alice) << what;
    }

    EXPECT_EQ(call("GET", "/providers", bob).body.size(), 1u) << "a deleted shared provider leaves every list";
}

TEST_F(EmailApi, DefaultsFollowCreationDeletionAndChoice) {
    // The body is written by hand without the optional fields, so the checks below show the values
    // the server fills in: no login, no STARTTLS, not shared, type SMTP and a null sender address.
    const auto first = call("POST", "/providers", alice,
                            R"({"name":"A","host":"h","port":25,"username":"a@x.org","password":"p"})");
    ASSERT_EQ(first.status, 201) << first.text;
    EXPECT_EQ(first.body["defaultProvider"], true) << "the answer says the first provider is the default it became";
    EXPECT_EQ(first.body["auth"], false);
    EXPECT_EQ(first.body["startTls"], false);
    EXPECT_EQ(first.body["shared"], false);
    EXPECT_EQ(first.body["providerType"], "SMTP");
    EXPECT_TRUE(first.body["fromAddress"].is_null());
    const auto a1 = first.body["id"].get<std::int64_t>();
    EXPECT_EQ(call("GET", "/providers" + ids(a1), alice).body["defaultProvider"], true);
    // A user's default provider is a row of its own that names one provider, not a flag on the
    // provider. This is what lets two users hold different defaults while they look at the same
    // shared provider.
    EXPECT_EQ(scalar<std::int64_t>("SELECT email_provider_id FROM user_email_provider_preference WHERE user_id = " +
                                   std::to_string(alice_id)),
              a1);
    // Alice now has three providers and her default is still the first. Which of them has the
    // lowest id matters when that one is deleted further down.
    const auto a2 = provider(alice, "A2", true);
    const auto a3 = provider(alice, "A3");
    // The administrator's first provider, shared, is the administrator's default and nobody else's.
    const auto shared = provider(admin, "Shared", true);
    EXPECT_EQ(call("GET", "/providers" + ids(shared), admin).body["defaultProvider"], true);
    EXPECT_EQ(call("GET", "/providers" + ids(shared), bob).body["defaultProvider"], false);
    // Bob already sees shared providers: his first own one still becomes his default.
    const auto b1 = provider(bob, "B1");
    // Maps each provider id in Bob's list to its default flag. Comparing the whole map checks at
    // once which providers he sees and that no more than the expected one is marked.
    const auto flags_for_bob = [&] {
        std::map<std::int64_t, bool> flags;
        for (const auto& p : call("GET", "/providers", bob).body) flags[p["id"].get<std::int64_t>()] = p["defaultProvider"].get<bool>();
        return flags;
    };
    EXPECT_EQ(flags_for_bob(), (std::map<std::int64_t, bool>{{a2, false}, {shared, false}, {b1, true}}));
    EXPECT_EQ(scalar<std::int64_t>("SELECT email_provider_id FROM user_email_provider_preference WHERE user_id = " +
                                   std::to_string(bob_id)),
              b1);
    // Bob's second one leaves his choice as it is.
    const auto b2 = provider(bob, "B2");
    EXPECT_EQ(call("GET", "/providers" + ids(b2), bob).body["defaultProvider"], false);
    // Choosing another user's shared provider clears the caller's own flags, keeps the owner's,
    // and shows the shared one as the caller's default to the caller alone.
    ASSERT_EQ(call("PATCH", "/providers" + ids(a2) + "/set-default", bob).status, 200);
    EXPECT_EQ(flags_for_bob(), (std::map<std::int64_t, bool>{{a2, true}, {shared, false}, {b1, false}, {b2, false}}));
    // The same provider answers true to Bob and false to Alice, whose default is still her first
    // one: the flag is worked out for the caller at each request.
    EXPECT_EQ(call("GET", "/providers" + ids(a2), bob).body["defaultProvider"], true);
    EXPECT_EQ(call("GET", "/providers" + ids(a2), alice).body["defaultProvider"], false);
    EXPECT_EQ(scalar<std::int64_t>("SELECT email_provider_id FROM user_email_provider_preference WHERE user_id = " +
                                   std::to_string(bob_id)),
              a2);
    // Deleting the default promotes the lowest remaining own provider.
    ASSERT_EQ(call("DELETE", "/providers" + ids(a1), alice).status, 200);
    // Alice has A2 and A3 left and the lower id wins. Bob's own choice of A2 points at the same
    // provider and is not touched by this.
    EXPECT_EQ(call("GET", "/providers" + ids(a2), alice).body["defaultProvider"], true);
    EXPECT_EQ(scalar<std::int64_t>("SELECT email_provider_id FROM user_email_provider_preference WHERE user_id = " +
                                   std::to_string(alice_id)),
              a2);
    // Deleting a provider removes every preference that named it.
    ASSERT_EQ(call("DELETE", "/providers" + ids(a2), alice).status, 200);
    // Bob still owns B1 and B2, yet neither is promoted: when another user's provider goes away,
    // his preference is removed and not moved to one of his own.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_email_provider_preference WHERE user_id = " +
                                   std::to_string(bob_id)),
              0);
    // This was Alice's last own provider. The administrator's shared one is still visible to her
    // but does not become her default, so no preference remains.
    ASSERT_EQ(call("DELETE", "/providers" + ids(a3), alice).status, 200);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_email_provider_preference WHERE user_id = " +
                                   std::to_string(alice_id)),
              0);

    // Recipients: the first becomes default; a POST with the flag leaves two flagged until a PATCH.
    const auto r1 = recipient(alice, "one@kindle.com");
    // Recipients carry their default as a column on the row itself, unlike providers, so more than
    // one row of a user can be flagged at a time.
    EXPECT_EQ(call("GET", "/recipients" + ids(r1), alice).body["defaultRecipient"], true);
    const auto r2 = recipient(alice, "two@kindle.com", true);
    const auto r3 = recipient(alice, "three@kindle.com");
    // The two are the first recipient, flagged because it was the first, and the second, which
    // asked for the flag. The third did neither.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_recipient_v2 WHERE is_default = 1"), 2);
    ASSERT_EQ(call("PATCH", "/recipients" + ids(r2) + "/set-default", alice).status, 200);
    EXPECT_EQ(call("GET", "/recipients" + ids(r1), alice).body["defaultRecipient"], false);
    ASSERT_EQ(call("PUT", "/recipients" + ids(r3), alice, R"({"email":"3@kindle.com","name":"T","defaultRecipient":true})")
                  .status,
              200);
    EXPECT_EQ(call("GET", "/recipients" + ids(r3), alice).body["defaultRecipient"], false) << "PUT sets no flag";
    ASSERT_EQ(call("DELETE", "/recipients" + ids(r2), alice).status, 200);
    // The first and third recipients are left after the deletion, and the first is promoted. It
    // had lost its flag to the PATCH, so true here can only come from that promotion.
    EXPECT_EQ(call("GET", "/recipients" + ids(r1), alice).body["defaultRecipient"], true);
    EXPECT_EQ(call("POST", "/recipients", bob, R"({"email":"one@kindle.com","name":"same address, other user"})").status,
              201);
}

// Names of providers and addresses of recipients are unique per owner: taking one already
// taken is the caller's conflict, answered 409 with the name, and changes nothing.
TEST_F(EmailApi, TakenNamesAndAddressesAnswerConflict) {
    // Alice owns two of each kind, so both ways into a conflict can be tried: creating a duplicate
    // and renaming an existing entry into one.
    provider(alice, "Home");
    const auto work = provider(alice, "Work");
    recipient(alice, "one@kindle.com");
    const auto two = recipient(alice, "two@kindle.com");
    const auto smtp = [](const char* name) {
        return json{{"name", name}, {"host", "h"}, {"port", 25}, {"username", "u@x.org"}, {"password", "p"}}.dump();
    };
    const struct {
        const char* why;
        std::string method, path, body;
        const char* message;
    } rows[] = {
        {"a second provider of that name", "POST", "/providers", smtp("Home"), "An email provider named Home already exists"},
        {"renaming a provider to a taken name", "PUT", "/providers" + ids(work), smtp("Home"),
         "An email provider named Home already exists"},
        {"a second recipient of that address", "POST", "/recipients", R"({"email":"one@kindle.com","name":"dup"})",
         "An email recipient with the address one@kindle.com already exists"},
        {"moving a recipient to a taken address", "PUT", "/recipients" + ids(two), R"({"email":"one@kindle.com","name":"dup"})",
         "An email recipient with the address one@kindle.com already exists"},
    };
    for (const auto& r : rows) {
        const auto a = call(r.method, r.path, alice, r.body);
        EXPECT_EQ(a.status, 409) << r.why << ": " << a.text;
        EXPECT_EQ(a.body["message"], r.message) << r.why;
    }
    // These counts are not limited to one owner, so they have to come before Bob makes a provider
    // named Home as well. Work still being there once shows that the refused rename changed
    // nothing.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_provider_v2 WHERE name = 'Home'"), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_provider_v2 WHERE name = 'Work'"), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_recipient_v2 WHERE email = 'two@kindle.com'"), 1);
    // Another owner may use the same name.
    provider(bob, "Home");
}

// An address is refused when it is saved, not when a send fails later in the background: a
// CR or LF would add header lines (a Bcc to anyone) to every send, and the rest could never be
// delivered. Nothing is stored or changed by a refusal.
TEST_F(EmailApi, RecipientAddressesTheMailRulesRefuseAreNotSaved) {
    const auto kept = recipient(alice, "kid@home.example");
    const struct {
        const char* why;
        std::string email;
        const char* message;
    } rows[] = {
        {"a header line after a CR LF", "kid@home.example\r\nBcc: all@elsewhere.example",
         "Invalid recipient address: control character in address"},
        {"a lone LF", "kid@home.example\nX: y", "Invalid recipient address: control character in address"},
        {"a NUL", std::string("kid@home.example\0", 17), "Invalid recipient address: control character in address"},
        {"no domain", "kid", nullptr},
        {"two at signs", "kid@home@example", nullptr},
        {"empty", "", "Invalid recipient address: empty address"},
    };
    for (const auto& r : rows) {
        // The JSON writer escapes CR, LF and NUL, so they travel as valid JSON and become real
        // characters once parsed. That way it is the address rule that refuses them, not the
        // parser.
        const auto body = json{{"email", r.email}, {"name", "Kid"}}.dump();
        for (const auto& [method, path] : {std::pair<std::string, std::string>{"POST", "/recipients"},
                                           std::pair<std::string, std::string>{"PUT", "/recipients" + ids(kept)}}) {
            const auto a = call(method, path, alice, body);
            EXPECT_EQ(a.status, 400) << r.why << " " << method << ": " << a.text;
            const std::string message = a.body.is_object() ? a.body.value("message", "") : "";
            if (r.message) EXPECT_EQ(message, r.message) << r.why;
            else EXPECT_TRUE(message.starts_with("Invalid recipient address: ")) << r.why << ": " << message;
        }
    }
    // The one row is the recipient made at the start: none of the POSTs added one, and the next
    // check shows that none of the PUTs altered it.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_recipient_v2"), 1);
    EXPECT_EQ(call("GET", "/recipients" + ids(kept), alice).body["email"], "kid@home.example");
    // The forms a send takes are saved as written.
    for (const std::string ok : {"first.last+books@kindle.example", "Kid Reader <kid@home.example>", "kid@[192.0.2.7]"}) {
        const auto a = call("POST", "/recipients", alice, json{{"email", ok}, {"name", ok}}.dump());
        EXPECT_EQ(a.status, 201) << ok << ": " << a.text;
        // The address comes back exactly as given, with display name, plus sign or bracketed IP
        // address, and is not reduced to the bare mailbox.
        EXPECT_EQ(a.body.value("email", ""), ok);
    }
}

TEST_F(EmailApi, PasswordsAreSealedAndNeverAnswered) {
    const auto id = provider(alice, "Sealed");
    // Reads the column again at each call, so the value after an edit can be held against the copy
    // taken before it.
    const auto stored = [&] { return scalar<std::string>("SELECT password FROM email_provider_v2 WHERE id = " + std::to_string(id)); };
    const auto first = stored();
    // The prefix marks a sealed value. The next check opens it with the application's own box,
    // since a prefix alone would not prove that the password can be recovered.
    ASSERT_TRUE(first.starts_with("enc:v1:")) << first;
    EXPECT_EQ(app.state().secrets->open(first), "pw-Sealed");

    // The base for the edits below: its empty password means keep the stored one, while the
    // changed host shows that the rest of the edit was applied.
    const auto keep = json{{"name", "Sealed"}, {"host", "h2"}, {"port", 587}, {"username", "u@x.org"}, {"password", ""}};
    const auto kept = call("PUT", "/providers" + ids(id), alice, keep.dump());
    ASSERT_EQ(kept.status, 200) << kept.text;
    EXPECT_EQ(kept.body["host"], "h2");
    EXPECT_FALSE(kept.body.contains("password"));
    EXPECT_EQ(stored(), first) << "an empty password keeps the stored one";

    auto change = keep;
    change["password"] = "new-secret";
    ASSERT_EQ(call("PUT", "/providers" + ids(id), alice, change.dump()).status, 200);
    EXPECT_EQ(app.state().secrets->open(stored()), "new-secret");

    // A password stored in clear before sealing is sealed by the next write that keeps it.
    app.exec("UPDATE email_provider_v2 SET password = 'legacy-clear' WHERE id = " + std::to_string(id));
    ASSERT_EQ(call("PUT", "/providers" + ids(id), alice, keep.dump()).status, 200);
    ASSERT_TRUE(stored().starts_with("enc:v1:"));
    EXPECT_EQ(app.state().secrets->open(stored()), "legacy-clear");

    // The port 4294967296 is 2 to the power of 32 and would turn into 0 if it were cut to 32 bits,
    // so the refusal shows that the range is checked before any narrowing. The five-element array
    // lacks the sixth position, which the accepted array below fills with null.
    const struct {
        const char* why;
        std::string body;
        int status;
    } refused[] = {
        {"provider type in small letters", R"({"name":"n","host":"h","port":1,"username":"u","password":"p","providerType":"smtp"})", 422},
        {"missing password", R"({"name":"n","host":"h","port":1,"username":"u"})", 422},
        {"array form too short", R"(["n","h",1,"u","p"])", 422},
        {"port out of range", R"({"name":"n","host":"h","port":4294967296,"username":"u","password":"p"})", 422},
    };
    for (const auto& r : refused) {
        const auto a = call("POST", "/providers", alice, r.body);
        EXPECT_EQ(a.status, r.status) << r.why << ": " << a.text;
    }
    const auto array_form = call("POST", "/providers", alice, R"(["Arr","h",1,"u","p",null])");
    ASSERT_EQ(array_form.status, 201) << array_form.text;
    EXPECT_EQ(array_form.body["providerType"], "SMTP");
    // The two are Sealed and Arr, so none of the refused bodies left a row.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_provider_v2"), 2);
}

// Each stage has just enough set up for one more check to pass, so the error that comes back shows
// which check ran first. The set-up between the tables is therefore part of the test and cannot be
// moved to the top.
TEST_F(EmailApi, SendChecksRunInOrder) {
    const auto visible = book(1, "Dune");
    const auto visible_file = file(visible, "Dune.epub", "epub bytes");
    const auto hidden = book(2, "Secret");
    file(hidden, "Secret.epub", "x");
    const auto deleted = book(1, "Gone");
    file(deleted, "Gone.epub", "x");
    app.exec("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(deleted));
    const auto no_main_file = book(1, "Extras");
    file(no_main_file, "cover.jpg", "x", false);
    const auto send = [&](const std::string& token, const json& body) { return call("POST", "/book", token, body.dump()); };

    // Nothing is set up yet: the provider is reported before the recipient and the book.
    auto a = send(alice, {{"bookId", 999}});
    // Book 999 does not exist either, so getting the provider's message and not a missing book
    // shows which of the two is looked at first.
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["message"], "No default email provider configured");
    EXPECT_EQ(call("POST", "/book/999", alice).body["message"], "No default email provider configured");
    // Carol has no provider, just as Alice had none a moment ago, yet she gets 403 and not 400:
    // the right is checked before anything is looked up.
    EXPECT_EQ(send(carol, {{"bookId", visible}}).status, 403) << "no e-mail right";

    const auto b_private = provider(bob, "Bob only");
    const auto a_provider = provider(alice, "Alice");
    const auto b_recipient = recipient(bob, "bob@kindle.com");
    // Alice has a provider but no recipient yet. The first two rows still name the provider's
    // problem, so a provider is settled before the recipient. The third passes null, which counts
    // as no choice and falls back to her default.
    const struct {
        const char* why;
        json body;
        int status;
        const char* message;
    } before_recipient[] = {
        {"unknown provider", {{"bookId", visible}, {"providerId", 999}}, 404, "Email provider not found"},
        {"another user's private provider", {{"bookId", visible}, {"providerId", b_private}}, 403, "Access denied"},
        {"no default recipient", {{"bookId", visible}, {"providerId", nullptr}}, 400, "No default email recipient configured"},
    };
    for (const auto& c : before_recipient) {
        a = send(alice, c.body);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        EXPECT_EQ(a.body["message"], c.message) << c.why;
    }
    // From here on Alice's defaults are complete, so the recipient, book, library and file checks
    // can be reached.
    recipient(alice, "alice@kindle.com");
    // A file that does exist but belongs to another book, so the row that uses it fails for the
    // wrong book and not for an unknown id.
    const auto other_file = file(hidden, "other.epub", "x");
    const struct {
        const char* why;
        json body;
        int status;
        const char* message;
    } after_recipient[] = {
        {"unknown recipient", {{"bookId", visible}, {"recipientId", 999}}, 404, "Email recipient not found"},
        {"another user's recipient", {{"bookId", visible}, {"recipientId", b_recipient}}, 403, "Access denied"},
        {"missing book", {{"bookId", 999}}, 404, "Book not found"},
        {"soft-deleted book", {{"bookId", deleted}}, 404, "Book not found"},
        {"book in a library not assigned", {{"bookId", hidden}}, 403, "No access to this library"},
        {"file of another book", {{"bookId", visible}, {"bookFileId", other_file}}, 404, "Book file not found"},
        {"only files that are not the book", {{"bookId", no_main_file}}, 404, "No book file found"},
    };
    for (const auto& c : after_recipient) {
        a = send(alice, c.body);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        EXPECT_EQ(a.body["message"], c.message) << c.why;
    }
    EXPECT_EQ(call("POST", "/book", alice, R"({"providerId":1})").status, 422) << "bookId is required";
    EXPECT_TRUE(audit("EMAIL_SEND").empty()) << "a refused request leaves no trace";

    // Nothing listens on the provider's port: the request still succeeds and the failure is audited.
    ASSERT_EQ(call("PATCH", "/providers" + ids(a_provider) + "/set-default", alice).status, 200);
    app.exec("UPDATE email_provider_v2 SET port = 1 WHERE id = " + std::to_string(a_provider));
    // The request in its array form: the book comes first and the file last, and the two nulls
    // between them leave the provider and the recipient to the defaults.
    a = call("POST", "/book", alice, fmt::format(R"([{}, null, null, {}])", visible, visible_file));
    ASSERT_EQ(a.status, 204) << a.text;
    // This reads without waiting, so the row for the request has to be there by the time the 204
    // arrives. The failure below comes from the background and is waited for.
    EXPECT_EQ(audit("EMAIL_SEND"), std::vector<std::string>{"Sending 'Dune' to alice@kindle.com"});
    const auto failed = audit("EMAIL_FAILED", 1);
    ASSERT_EQ(failed.size(), 1u);
    // Only the opening is compared, because what follows comes from the failed connection and may
    // differ between systems.
    EXPECT_TRUE(failed[0].starts_with("Email failed: 'Dune' to alice@kindle.com - Failed to send email: ")) << failed[0];
    EXPECT_EQ(failed[0].find("pw-Alice"), std::string::npos);
}

TEST_F(EmailApi, BooksSentThroughTheApiArriveAtBothServers) {
    if (!mail_peers::smtp_server_installed() || !mail_peers::aiosmtpd_installed() || !mail_peers::test_ca().ok) {
        FOLIOARK_PEER_MISSING("smtp-server, aiosmtpd or openssl missing (run scripts/setup)");
    }
    // After the four leading bytes come 70000 more. Since 31 is odd, i * 31 modulo 256 runs
    // through all 256 byte values: 0, 31, 62 and, at i = 9, 279 - 256 = 23. NUL, CR and LF are
    // thus among them, and an encoding that damages any byte shows in the final comparison.
    std::string payload = "PK\x03\x04";
    for (int i = 0; i < 70000; ++i) payload += static_cast<char>((i * 31) & 0xff);
    const auto dune = book(1, "Dune");
    const auto dune_file = file(dune, "Dune.epub", payload);
    const auto untitled = book(1, std::nullopt);
    file(untitled, "untitled.pdf", "%PDF-1.4 tiny");
    const auto& ca = mail_peers::test_ca();
    auto node_peer = mail_peers::smtp_server_peer({{"key", ca.server_key.string()}, {"cert", ca.server_cert.string()}});
    auto python_peer = mail_peers::aiosmtpd_peer({});
    ASSERT_TRUE(node_peer && python_peer);
    // The two providers take different paths through the client: Node with STARTTLS and a login,
    // Python with neither.
    const auto over_tls = provider(alice, "Node", false, mail_peers::port_of(*node_peer), true, true);
    const auto plain = provider(alice, "Python", false, mail_peers::port_of(*python_peer));
    recipient(alice, "reader@kindle.com");

    // Alice has two providers, so each send names its own. A send that fell back to the default
    // would reach the same server twice, and the wait on the other would run out.
    for (auto* peer : {node_peer.get(), python_peer.get()}) {
        const auto provider_id = peer == node_peer.get() ? over_tls : plain;
        const auto a = call("POST", "/book", alice,
                            json{{"bookId", dune}, {"providerId", provider_id}, {"bookFileId", dune_file}}.dump());
        ASSERT_EQ(a.status, 204) << a.text;
        const auto got = wait_for_sessions(*peer, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["rcptTo"], json::array({"reader@kindle.com"}));
        // The message is taken apart by Python's mail library, not by code of this project, so a
        // mistake shared by writer and reader cannot hide. The attachment is the second part.
        const auto seen = folioark::testing::parse_mail_with_python(mail_peers::message_of(got[0]));
        ASSERT_EQ(seen["parts"].size(), 2u) << seen.dump();
        EXPECT_EQ(seen["parts"][1]["filename"], "Dune.epub");
        EXPECT_EQ(seen["parts"][1]["type"], "application/epub+zip");
        EXPECT_EQ(crypto::base64_decode(seen["parts"][1]["bytes"].get<std::string>()), payload);
    }
    EXPECT_EQ(node_peer ? mail_peers::sessions(*node_peer)[0]["auth"]["password"] : json(), "pw-Node")
        << "the sealed password is opened for the server only";
    // The two sends ended in the background; waiting for both rows here fixes their place ahead of
    // the third one below.
    EXPECT_EQ(audit("EMAIL_SENT", 2).size(), 2u);

    // The defaults route, and a book without metadata goes out as "Unknown Book".
    ASSERT_EQ(call("PATCH", "/providers" + ids(plain) + "/set-default", alice).status, 200);
    // The body is not JSON and the request still succeeds: on this route the book comes from the
    // path and everything else from the defaults.
    ASSERT_EQ(call("POST", "/book/" + std::to_string(untitled), alice, "ignored").status, 204);
    // The Python peer still lists its first mail, so this waits for two sessions and reads the
    // second.
    const auto got = wait_for_sessions(*python_peer, 2);
    ASSERT_EQ(got.size(), 2u);
    const auto seen = folioark::testing::parse_mail_with_python(mail_peers::message_of(got[1]));
    std::string subject;
    for (const auto& h : seen["headers"]) {
        if (h[0] == "Subject") subject = h[1];
    }
    EXPECT_EQ(subject, "Folioark: Unknown Book");
    EXPECT_EQ(seen["parts"][1]["type"], "application/pdf");
    const auto sent = audit("EMAIL_SENT", 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], "Email sent: 'Unknown Book' to reader@kindle.com");
}

// The e-mail how-to on an instance where an administrator already shares a provider: the user's
// own mail server and recipient, then a send with the defaults, which goes through the user's own.
TEST_F(EmailApi, SendingWithTheDefaultsBesideASharedProviderGoesThroughTheUsersOwn) {
    if (!mail_peers::aiosmtpd_installed()) FOLIOARK_PEER_MISSING("aiosmtpd missing (run scripts/setup)");
    auto peer = mail_peers::aiosmtpd_peer({});
    ASSERT_TRUE(peer);
    const auto dune = book(1, "Dune");
    file(dune, "Dune.epub", "PK\x03\x04 dune");
    // Nothing listens on the shared one's port: a send through it would never arrive.
    provider(admin, "Household", true, 9);
    // Made after the shared one and so with the higher id. Picking the first provider Alice can
    // see would choose Household, and the mail would never arrive; only her own preference leads
    // to this peer.
    provider(alice, "Mine", false, mail_peers::port_of(*peer));
    recipient(alice, "alice@kindle.com", true);
    const auto a = call("POST", "/book/" + std::to_string(dune), alice);
    ASSERT_EQ(a.status, 204) << a.text;
    const auto got = wait_for_sessions(*peer, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["rcptTo"], json::array({"alice@kindle.com"}));
}

// A provider whose server is on a private network is refused when it is saved, naming the
// setting that allows it; only an administrator's SMTP server may be there. One the policy let
// through when it was saved is still held to the policy when it is sent to.
TEST_F(EmailApi, AMailServerOnAPrivateNetworkIsRefusedWhenSavedAndWhenSentTo) {
    if (!mail_peers::aiosmtpd_installed()) FOLIOARK_PEER_MISSING("aiosmtpd missing (run scripts/setup)");
    auto peer = mail_peers::aiosmtpd_peer({});
    ASSERT_TRUE(peer);
    const auto port = mail_peers::port_of(*peer);
    const auto dune = book(1, "Dune");
    file(dune, "Dune.epub", "PK\x03\x04 dune");
    recipient(alice, "alice@kindle.com", true);
    // Saved while loopback counted as public.
    const auto own = provider(alice, "Mine", false, port);
    loopback_public = false;

    // The host is part of the name because names are unique per owner: with one fixed name, a
    // second saved provider of the same user would be answered with a conflict and not with the
    // result under test.
    const auto body = [&](const std::string& host, const char* type) {
        return json{{"name", "Private " + host}, {"host", host}, {"port", port}, {"username", "library@example.org"},
                    {"password", "p"}, {"providerType", type}}
            .dump();
    };
    // A pattern with a place for the host. It is an ordinary string and not a compile-time
    // constant, so it goes through fmt::runtime below.
    const std::string refused = "The mail server {} is on a private or internal network, which only an "
                                "administrator's SMTP provider may reach, unless an administrator allows that "
                                "network in PRIVATE_FETCH_NETWORKS";
    // The last column is the host as the message names it, which is not always as it was typed:
    // [::1] loses its brackets, and a JMAP address is cut down to 127.0.0.1. A name that does not
    // resolve is saved, since nothing yet shows where it leads.
    const struct {
        const char* why;
        std::string method, path, token, body;
        int status;
        std::string host;
    } rows[] = {
        {"a loopback address", "POST", "/providers", alice, body("127.0.0.1", "SMTP"), 400, "127.0.0.1"},
        {"a name of this host", "POST", "/providers", alice, body("localhost", "SMTP"), 400, "localhost"},
        {"an IPv6 literal in brackets", "POST", "/providers", alice, body("[::1]", "SMTP"), 400, "::1"},
        {"an edit that moves it there", "PUT", "/providers" + ids(own), alice, body("127.0.0.1", "SMTP"), 400, "127.0.0.1"},
        {"a JMAP service, an administrator's too", "POST", "/providers", admin,
         body("http://127.0.0.1:" + std::to_string(port), "FASTMAIL_API"), 400, "127.0.0.1"},
        {"an administrator's SMTP server of the local network", "POST", "/providers", admin, body("127.0.0.1", "SMTP"), 201,
         ""},
        {"a name that does not resolve now", "POST", "/providers", alice, body("no-such-host.invalid", "SMTP"), 201, ""},
    };
    for (const auto& r : rows) {
        const auto a = call(r.method, r.path, r.token, r.body);
        EXPECT_EQ(a.status, r.status) << r.why << ": " << a.text;
        if (r.status == 400) EXPECT_EQ(a.body["message"], fmt::format(fmt::runtime(refused), r.host)) << r.why;
    }
    EXPECT_EQ(scalar<std::string>("SELECT host FROM email_provider_v2 WHERE id = " + std::to_string(own)), "127.0.0.1");
    // The three are Alice's first provider, the administrator's SMTP server and the name that does
    // not resolve. The refused rows added nothing.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_provider_v2"), 3);

    // Sent to once the policy no longer lets it through: refused at the connection, and recorded.
    ASSERT_EQ(call("POST", "/book", alice, json{{"bookId", dune}, {"providerId", own}}.dump()).status, 204);
    // The request itself was answered 204, because the address is judged when the connection is
    // made, after the reply. The refusal can therefore only be seen in the audit log.
    const auto failed = audit("EMAIL_FAILED", 1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "Email failed: 'Dune' to alice@kindle.com - Failed to send email: Mail server resolves to a "
                         "private/internal address");
    // The peer is up and listening on that very port, so an empty list means that no mail session
    // took place, not that the server was missing.
    EXPECT_TRUE(mail_peers::sessions(*peer).empty());
    // The administrator's shared provider of the local network, used by alice.
    const auto lan = provider(admin, "Office", true, port);
    // Alice sends, but the provider belongs to the administrator and the connection is allowed:
    // what counts is whose provider it is, not who uses it. The same address was refused a moment
    // ago through her own.
    ASSERT_EQ(call("POST", "/book", alice, json{{"bookId", dune}, {"providerId", lan}}.dump()).status, 204);
    EXPECT_EQ(wait_for_sessions(*peer, 1).size(), 1u);
    EXPECT_EQ(audit("EMAIL_SENT", 1).size(), 1u);
}

// The provider asks for a login but not for STARTTLS, so the password would cross the network in
// clear. That combination is what the warning is about.
TEST_F(EmailApi, LoginWithoutTlsIsWarnedOncePerProvider) {
    if (!mail_peers::aiosmtpd_installed()) FOLIOARK_PEER_MISSING("aiosmtpd missing (run scripts/setup)");
    auto peer = mail_peers::aiosmtpd_peer({{"auth", true}});
    ASSERT_TRUE(peer);
    const auto dune = book(1, "Dune");
    file(dune, "Dune.epub", "bytes");
    provider(alice, "Clear", false, mail_peers::port_of(*peer), false, true);
    // An id no other test of this process uses: the warning is remembered per provider.
    app.exec("DELETE FROM user_email_provider_preference");
    // Renumbers every provider, which works because there is just one. The preference named the
    // old id, so it was deleted first, and the PATCH that follows creates it again for the new id.
    app.exec("UPDATE email_provider_v2 SET id = 9001");
    ASSERT_EQ(call("PATCH", "/providers/9001/set-default", alice).status, 200);
    recipient(alice, "reader@kindle.com");
    LogCapture logs;
    // Two sends through the same provider. One would not tell a warning per provider from a
    // warning per send.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(call("POST", "/book/" + std::to_string(dune), alice).status, 204);
    const auto got = wait_for_sessions(*peer, 2);
    ASSERT_EQ(got.size(), 2u);
    // Both the mechanism and the user name are reported by the peer, so the login really took
    // place over the plain connection.
    EXPECT_EQ(got[0]["auth"], "PLAIN:library@example.org");
    EXPECT_EQ(logs.with_field("provider_id", "9001").size(), 1u);
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("pw-Clear"), std::string::npos) << e.message;
}

TEST_F(EmailApi, AdministratorsAreToldOfTheSendAndItsOutcome) {
    const auto stomp_peer = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/stomp/stomp_peer.mjs";
    if (!std::filesystem::exists(std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/node_modules/@stomp/stompjs") ||
        !mail_peers::aiosmtpd_installed()) {
        FOLIOARK_PEER_MISSING("@stomp/stompjs or aiosmtpd missing (run scripts/setup)");
    }
    auto peer = mail_peers::aiosmtpd_peer({});
    ASSERT_TRUE(peer);
    const auto dune = book(1, "Dune");
    file(dune, "Dune.epub", "bytes");
    provider(alice, "Python", false, mail_peers::port_of(*peer));
    recipient(alice, "reader@kindle.com");
    const auto url = "ws://127.0.0.1:" + std::to_string(app.port()) + "/ws";
    // Runs a STOMP client as a separate process on its own thread and returns the report it prints
    // on its first line. The inner lambda captures by value because it goes on running after
    // listen has returned and its token parameter may be gone.
    const auto listen = [&](const std::string& token, int expect) {
        return std::async(std::launch::async, [=] {
            json options{{"token", token}, {"destinations", {"/user/queue/log"}}, {"expect", expect}, {"waitMs", 8000}};
            auto res = run_process({"node", stomp_peer, "receive", url, options.dump()}, std::nullopt, 60);
            return json::parse(res.out.substr(0, res.out.find('\n')), nullptr, false);
        });
    };
    auto to_admin = listen(admin, 2);
    // Alice's client is there to hear nothing. It would take a single message, so any notice sent
    // to her within its 8 seconds would show up in the report.
    auto to_alice = listen(alice, 1);
    // The send has to wait until both clients are subscribed, at most about 10 seconds, or its
    // first notice could go out before anyone listens and the count would be one short.
    for (int i = 0; i < 200 && app.runtime().block_on(app.broker().subscription_count()) < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(call("POST", "/book/" + std::to_string(dune), alice).status, 204);
    const auto report = to_admin.get();
    ASSERT_EQ(report["messages"].size(), 2u) << report.dump();
    std::vector<std::string> messages;
    for (const auto& m : report["messages"]) {
        const auto body = json::parse(m["body"].get<std::string>());
        EXPECT_EQ(body["severity"], "INFO");
        messages.push_back(body["message"]);
    }
    // The order is checked too: the notice of the request comes before that of its outcome.
    EXPECT_EQ(messages, (std::vector<std::string>{"Dispatching email: 'Dune' to reader@kindle.com",
                                                  "Email sent successfully: 'Dune' to reader@kindle.com"}));
    EXPECT_TRUE(to_alice.get()["messages"].empty()) << "only administrators hear of sends";
}

TEST_F(EmailApi, AFailingAuditWriteChangesNeitherReplyNorSend) {
    if (!mail_peers::aiosmtpd_installed()) FOLIOARK_PEER_MISSING("aiosmtpd missing (run scripts/setup)");
    auto peer = mail_peers::aiosmtpd_peer({});
    ASSERT_TRUE(peer);
    const auto dune = book(1, "Dune");
    file(dune, "Dune.epub", "bytes");
    provider(alice, "Python", false, mail_peers::port_of(*peer));
    recipient(alice, "reader@kindle.com");
    // From here on SQLite aborts every insert into the audit log, while all other tables work as
    // usual. The trigger is made after the set-up, so just the send's own audit writes run into
    // it.
    app.exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    LogCapture logs;
    ASSERT_EQ(call("POST", "/book/" + std::to_string(dune), alice).status, 204);
    ASSERT_EQ(wait_for_sessions(*peer, 1).size(), 1u) << "the mail still goes out";
    // Counted anew in every round, because events() returns the whole list so far; adding to the
    // old count would reach two from one warning seen twice. The second warning comes after the
    // mail was delivered, hence the wait of up to about 10 seconds.
    std::size_t warnings = 0;
    for (int i = 0; i < 100 && warnings < 2; ++i) {
        warnings = 0;
        for (const auto& e : logs.events()) warnings += e.message == "Audit log write failed" ? 1 : 0;
        if (warnings < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(warnings, 2u) << "EMAIL_SEND and EMAIL_SENT";
}

// An SMTP server on loopback that accepts every connection and never says a word: the socket
// of each connection is held, unread, until release(), which closes them all and every later
// one at once.
class SilentSmtp {
public:
    // The address carries port 0, so the system picks a free port and getsockname reads it back;
    // tests running side by side do not collide. The thread starts last, when the listener is
    // ready for it to poll.
    SilentSmtp() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The long backlog lets many sends connect at the same moment without waiting for the
        // accepting thread.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 512) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("silent SMTP server: no loopback port");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            // Polls for 50 ms at a time and does not block in accept, so the thread notices
            // stopping_ soon after it is set. In a blocking accept it would wait for one more
            // client and the join in the destructor would hang.
            while (!stopping_) {
                pollfd ready{listener_, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0) continue;
                const int connection = ::accept(listener_, nullptr, nullptr);
                if (connection < 0) continue;
                std::lock_guard guard(mutex_);
                // Counting and deciding happen under the same lock as release(). A connection is
                // therefore either already held when release() closes them all, or it sees
                // released_ and is closed here; none can slip in between and stay open.
                ++accepted_;
                if (released_) ::close(connection);
                else held_.push_back(connection);
            }
        });
    }
    // The order matters: the thread is joined first, so nothing is added to held_ while it is
    // cleared, and the listener is closed last because the thread polls it until it ends.
    ~SilentSmtp() {
        stopping_ = true;
        acceptor_.join();
        release();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::size_t held() const {
        std::lock_guard guard(mutex_);
        return held_.size();
    }
    // Connections accepted since it began, released ones among them.
    std::size_t accepted() const {
        std::lock_guard guard(mutex_);
        return accepted_;
    }
    // Held connections their client has not closed.
    std::size_t open() const {
        std::lock_guard guard(mutex_);
        std::size_t n = 0;
        // Looks at each socket without waiting and without taking the byte. recv gives 0 once the
        // client has closed its side; an idle connection gives -1 and one with data gives 1, and
        // both of these count as open.
        for (const int c : held_) {
            char byte = 0;
            if (::recv(c, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) ++n;
        }
        return n;
    }
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        for (const int c : held_) ::close(c);
        held_.clear();
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex mutex_;
    bool released_ = false;
    std::size_t accepted_ = 0;
    std::vector<int> held_;
    std::thread acceptor_;
};

// Sessions that stay stuck for the whole test: a reply wait far longer than the test runs.
class StuckMail : public EmailApi {
protected:
    // With 300 seconds to wait for a reply, no send can end by its own timeout while a test is
    // looking. Sends end only because the server lets go or the application stops them.
    explicit StuckMail(OpenStore open_store = {}) : EmailApi(std::chrono::seconds(300), std::move(open_store)) {}

    // The base goes first, since the book and the providers need its users, tokens and library.
    // Afterwards each of the three users has a default provider at the silent server and a default
    // recipient, so a bare POST for the book is enough to get a send stuck.
    void SetUp() override {
        EmailApi::SetUp();
        dune = book(1, "Dune");
        file(dune, "Dune.epub", "epub bytes");
        for (const auto& token : {alice, bob, admin}) {
            const auto id = provider(token, "Silent", false, server.port());
            EXPECT_EQ(call("PATCH", "/providers" + ids(id) + "/set-default", token).status, 200);
            recipient(token, "reader@kindle.com", true);
        }
    }

    // Held connections, once they reach `count` (bounded wait).
    std::size_t held_when(std::size_t count) {
        // Waits at most about 10 seconds and then returns the real number, which may be lower or
        // higher than asked for. Tests compare it exactly, so a connection too many fails them as
        // well.
        for (int i = 0; i < 200 && server.held() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return server.held();
    }
    // The statuses of `count` sends of the book at once, one line each.
    std::string send_at_once(const std::string& token, std::size_t count) {
        // One curl process makes all the requests. Without --parallel-immediate it could hold some
        // back to reuse a connection, and the parallel limit is set to the count so that none has
        // to wait for another.
        std::vector<std::string> args{"--parallel", "--parallel-immediate", "--parallel-max", std::to_string(count),
                                      "-w", "%{http_code}\n", "-X", "POST", "-H", "Authorization: Bearer " + token};
        // curl pairs each -o with one URL, so it is repeated for every request. Only the status
        // lines are left on the output, for example 204 twice on two lines for a count of 2, which
        // lines() builds for the comparison.
        for (std::size_t i = 0; i < count; ++i) args.insert(args.end(), {"-o", "/dev/null", app.url("/api/v2/email/book/" + std::to_string(dune))});
        return curl(args).out;
    }
    static std::string lines(const std::string& line, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += line + "\n";
        return out;
    }
    // The sends' records by status.
    std::map<std::string, std::int64_t> statuses() {
        // A status that no send has is missing from the map and not listed as 0. Comparing the
        // whole map therefore also shows that no send is in any other state.
        return app.runtime().block_on(app.db().read([](core::db::Connection& c) {
            std::map<std::string, std::int64_t> out;
            for (const auto& [status, n] :
                 c.fetch_all<std::tuple<std::string, std::int64_t>>("SELECT status, COUNT(*) FROM email_send GROUP BY status")) {
                out[status] = n;
            }
            return out;
        }));
    }
    // One entry per send, in the order they were recorded. A send without a reason shows its
    // status, so one that has not ended stands out in the list and is not lost.
    std::vector<std::string> reasons() {
        return app.runtime().block_on(app.db().read([](core::db::Connection& c) {
            return c.fetch_all<std::string>("SELECT coalesce(reason, status) FROM email_send ORDER BY id");
        }));
    }

    // A member of the derived class, so it is destroyed before the application in the base. Its
    // connections are closed while the application still exists, and sends still stuck at the end
    // of a test can finish without sitting out their 300 seconds.
    SilentSmtp server;
    std::int64_t dune = 0;
    // The limits the application itself runs with. The tests calculate from them and not from
    // fixed numbers, so they stay valid when a limit changes.
    const runtime::PlaceRow& row = service::mail::MailSends::row();
};

// One user's sends at a server that never answers: the user's share runs, the rest wait as
// records up to the user's bound, and the next is refused with the bound's text before anything
// is kept; another user is served meanwhile, a third while two users' slow sends run, and the
// catalogue answers everyone. When the server lets go, every send ends, recorded and audited.
TEST_F(StuckMail, AUsersWaitingSendsAreBoundedAndAnotherUserIsServedMeanwhile) {
    // The share is how many of a user's sends run at once, and caller_queue how many more may wait
    // behind them.
    const auto share = row.share;
    const auto waiting = row.caller_queue;
    EXPECT_EQ(send_at_once(alice, share), lines("204", share));
    // The full share has to be running before the next batch is sent. Otherwise some of that batch
    // could take running places and the counts below would shift.
    ASSERT_EQ(held_when(share), share);
    EXPECT_EQ(send_at_once(alice, waiting), lines("204", waiting));
    EXPECT_EQ(statuses(), (std::map<std::string, std::int64_t>{{"SENDING", static_cast<std::int64_t>(share)},
                                                               {"WAITING", static_cast<std::int64_t>(waiting)}}));
    // Past the bound: refused, with nothing kept, audited or announced.
    const auto past = call("POST", "/book/" + std::to_string(dune), alice);
    EXPECT_EQ(past.status, 429) << past.text;
    EXPECT_EQ(past.body["message"], std::string(row.caller_text));
    EXPECT_NE(row.caller_text.find(std::to_string(waiting)), std::string_view::npos) << "the text names the bound";
    // Still the accepted sends alone: the refused one has neither a record nor, as the next check
    // shows, an audit row.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_send"), static_cast<std::int64_t>(share + waiting));
    EXPECT_EQ(audit("EMAIL_SEND").size(), share + waiting);
    EXPECT_EQ(server.held(), share) << "the waiting sends opened no connection";

    // Another user's sends are not queued behind that pile, and a third user's is not queued
    // behind two users' slow sends.
    EXPECT_EQ(send_at_once(bob, share), lines("204", share));
    // With a share of 2, for example, Alice and Bob hold 4 connections here and the
    // administrator's send makes the fifth. Alice's waiting sends add none.
    EXPECT_EQ(held_when(2 * share), 2 * share);
    ASSERT_EQ(call("POST", "/book/" + std::to_string(dune), admin).status, 204);
    EXPECT_EQ(held_when(2 * share + 1), 2 * share + 1);
    // Reads of the catalogue by people who are not waiting for any mail. They would hang if stuck
    // sends used up the threads or database connections that ordinary requests need.
    for (const auto& [token, path] : {std::pair{admin, "/api/v1/books"}, {carol, "/api/v1/books/page?size=1"},
                                      {carol, "/api/v1/books/1"}}) {
        const auto out = curl({"-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token, app.url(path)}).out;
        EXPECT_EQ(out.substr(out.rfind('\n') + 1), "200") << path << ": " << out;
    }

    // The server lets go: the waiting sends run in turn, and each end is recorded and audited.
    server.release();
    // Alice's share and her waiting sends, Bob's share and the administrator's one. The refused
    // request is not in the sum because it never became a send.
    const auto all = 2 * share + waiting + 1;
    // Once released, the server closes every new connection at once, so the waiting sends fail one
    // after another quickly enough for the bounded wait.
    EXPECT_EQ(audit("EMAIL_FAILED", all).size(), all);
    EXPECT_EQ(statuses(), (std::map<std::string, std::int64_t>{{"FAILED", static_cast<std::int64_t>(all)}}));
    EXPECT_EQ(app.state().mail_sends->places().counts().running, 0u);
    // The bound was of waiting sends: with none waiting, the user may send again.
    EXPECT_EQ(call("POST", "/book/" + std::to_string(dune), alice).status, 204);
}

// The server's stop (as SIGTERM runs it) ends every send within its bound: the running ones'
// sessions are closed, the waiting ones leave their queue, each is recorded and audited as ended
// by the stop, and a send asked for afterwards is refused.
TEST_F(StuckMail, TheStopEndsEverySendAndRecordsHowItEnded) {
    const auto share = row.share;
    EXPECT_EQ(send_at_once(alice, share), lines("204", share));
    ASSERT_EQ(held_when(share), share);
    // The order of these requests fixes the order of the records: first Alice's running sends,
    // then her waiting one, then Bob's, which runs at once because his share is free.
    ASSERT_EQ(call("POST", "/book/" + std::to_string(dune), alice).status, 204);
    ASSERT_EQ(call("POST", "/book/" + std::to_string(dune), bob).status, 204);
    ASSERT_EQ(held_when(share + 1), share + 1);
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return statuses()["WAITING"] == 1; }));

    LogCapture logs;
    auto& sends = *app.state().mail_sends;
    // The stop is called directly and awaited. The HTTP side stays up, so the refusal of a later
    // send can be asked for over the API.
    app.runtime().block_on(sends.stop(app.db(), {}));
    EXPECT_EQ(sends.entered(), 0u) << "every send's task ended within the stop";
    // The silent server was never released, so these connections can only have been closed from
    // the application's end.
    EXPECT_EQ(server.open(), 0u) << "every session was closed by the server";
    for (const auto& e : logs.events()) EXPECT_NE(e.message, "Sends still running at the stop are recorded as stopped");
    // Builds the expected reasons in the order of the records and puts the waiting send's in at
    // position share. With a share of 2 the list reads: during, during, before start, during. The
    // last one is Bob's.
    std::vector<std::string> want(share + 1, std::string(service::mail::kStoppedDuringSend));
    want.insert(want.begin() + static_cast<std::ptrdiff_t>(share), std::string(service::mail::kStoppedBeforeStart));
    EXPECT_EQ(reasons(), want);
    const auto failed = audit("EMAIL_FAILED", share + 2);
    ASSERT_EQ(failed.size(), share + 2);
    EXPECT_EQ(std::count(failed.begin(), failed.end(),
                         "Email failed: 'Dune' to reader@kindle.com - " + std::string(service::mail::kStoppedBeforeStart)),
              1);
    EXPECT_EQ(std::count(failed.begin(), failed.end(),
                         "Email failed: 'Dune' to reader@kindle.com - " + std::string(service::mail::kStoppedDuringSend)),
              static_cast<std::ptrdiff_t>(share + 1));
    const auto later = call("POST", "/book/" + std::to_string(dune), bob);
    EXPECT_EQ(later.status, 503);
    EXPECT_EQ(later.body["message"], "The server is stopping");
    // The request refused after the stop left no record, so there are still Alice's share, her
    // waiting send and Bob's.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_send"), static_cast<std::int64_t>(share + 2));
}

// A waiting send holds the ids it names, not the provider as it was: when its turn comes it reads
// the provider as saved then, and its password is opened for the connection it makes.
TEST_F(StuckMail, AWaitingSendTakesItsProviderAsItIsWhenItsTurnComes) {
    if (!mail_peers::smtp_server_installed() || !mail_peers::test_ca().ok) {
        FOLIOARK_PEER_MISSING("smtp-server or openssl missing (run scripts/setup)");
    }
    const auto& ca = mail_peers::test_ca();
    auto peer = mail_peers::smtp_server_peer({{"key", ca.server_key.string()}, {"cert", ca.server_cert.string()}});
    ASSERT_TRUE(peer);
    // Alice's running sends keep the silent server busy, so her next one has to wait. The edit
    // then moves the provider to a real server while that send is still in the queue.
    const auto share = row.share;
    EXPECT_EQ(send_at_once(alice, share), lines("204", share));
    ASSERT_EQ(held_when(share), share);
    ASSERT_EQ(call("POST", "/book/" + std::to_string(dune), alice).status, 204);
    // She has a single provider, so this finds the one that SetUp made.
    const auto provider_id = scalar<std::int64_t>("SELECT id FROM email_provider_v2 WHERE user_id = " + std::to_string(alice_id));
    const auto moved = call("PUT", "/providers" + ids(provider_id), alice,
                            json{{"name", "Silent"}, {"host", "127.0.0.1"}, {"port", mail_peers::port_of(*peer)},
                                 {"username", "library@example.org"}, {"password", "changed while waiting"},
                                 {"auth", true}}
                                .dump());
    ASSERT_EQ(moved.status, 200) << moved.text;
    // Letting go ends the running sends and so frees places for the waiting one, which reads the
    // provider only then.
    server.release();
    const auto got = wait_for_sessions(*peer, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["auth"]["password"], "changed while waiting");
    EXPECT_EQ(audit("EMAIL_SENT", 1).size(), 1u);
    // The sends already connected to the silent server fail there; the edit does not move them to
    // the new one.
    EXPECT_EQ(audit("EMAIL_FAILED", share).size(), share);
}

// The right to send books by e-mail, taken away while a send waits, ends that send at its turn
// without a connection.
TEST_F(StuckMail, AWaitingSendEndsWhenItsSenderLostTheRight) {
    const auto share = row.share;
    EXPECT_EQ(send_at_once(alice, share), lines("204", share));
    ASSERT_EQ(held_when(share), share);
    ASSERT_EQ(call("POST", "/book/" + std::to_string(dune), alice).status, 204);
    // Taken away in the table while the send waits. The request was accepted with the right in
    // place, so only a second check at the send's turn can catch this.
    app.exec("UPDATE user_permissions SET permission_email_book = 0 WHERE user_id = " + std::to_string(alice_id));
    server.release();
    ASSERT_EQ(audit("EMAIL_FAILED", share + 1).size(), share + 1);
    // The waiting send was recorded last, so its reason is at the end; the ones before it failed
    // at the server.
    EXPECT_EQ(reasons().back(), "No permission to send books by email");
    // This asks for every connection ever accepted and not for those held: after release() the
    // held list stays empty, so a late connection would not show there.
    EXPECT_EQ(server.accepted(), share) << "the waiting send connected";
}

// The local store, whose reads give nothing while `holding` is set until the test lets them go.
class HeldReads : public core::blob::ObjectBackend {
public:
    explicit HeldReads(std::filesystem::path root) : inner_(core::blob::make_local_backend(std::move(root))) {}
    // Set by the test once its set-up is done, since the earlier sends have to be able to copy
    // their book.
    std::atomic<bool> holding{false};
    // Counts the reads that were held, which the test takes as the number of book copies begun. It
    // never goes down, so it can still be checked after the reads were let go.
    std::atomic<int> held{0};
    // Opens the gate for good: reads already held go on and later ones pass straight through. A
    // promise takes its value once, so a second call would throw.
    void let_go() { gate_.set_value(); }

    // Writing, listing, copying and deleting go straight to the local backend; only the body of a
    // read is held.
    runtime::Task<core::blob::ObjectMetadata> put(std::string p, std::string d, std::optional<std::string> c) override {
        return inner_->put(std::move(p), std::move(d), std::move(c));
    }
    runtime::Task<std::shared_ptr<core::blob::MultipartUpload>> start_multipart(std::string p,
                                                                               std::optional<std::string> c) override {
        return inner_->start_multipart(std::move(p), std::move(c));
    }
    runtime::Task<void> copy(std::string a, std::string b) override { return inner_->copy(std::move(a), std::move(b)); }
    std::unique_ptr<core::blob::ListSource> list(std::string p) override { return inner_->list(std::move(p)); }
    runtime::Task<core::blob::ObjectMetadata> head(std::string p) override { return inner_->head(std::move(p)); }
    runtime::Task<void> remove(std::string p) override { return inner_->remove(std::move(p)); }
    runtime::Task<core::blob::DeleteResults> remove_many(std::vector<std::string> paths) override {
        return inner_->remove_many(std::move(paths));
    }
    // The real read is opened first and only its body is wrapped, so a read that fails at once is
    // reported as usual and is neither counted nor held.
    runtime::Task<core::blob::BackendRead> get(std::string path, core::blob::ReadOptions options) override {
        auto read = co_await inner_->get(std::move(path), options);
        if (holding) {
            ++held;
            read.body = std::make_unique<Held>(std::move(read.body), opened_);
        }
        co_return read;
    }

private:
    // Stands in front of the real body and waits for the gate before each piece. Once the gate is
    // open the wait returns immediately, so the content comes through unchanged.
    struct Held : core::blob::ByteSource {
        std::unique_ptr<core::blob::ByteSource> inner;
        std::shared_future<void> opened;
        Held(std::unique_ptr<core::blob::ByteSource> i, std::shared_future<void> o) : inner(std::move(i)), opened(std::move(o)) {}
        runtime::Task<std::optional<std::string>> next() override {
            auto wait = [gate = opened] { gate.wait(); };
            // The wait blocks a thread, so it is handed to runtime::blocking. Waiting in the
            // coroutine itself would tie up a thread that other requests need, and the test
            // depends on those being answered meanwhile.
            co_await runtime::blocking(std::move(wait));
            co_return co_await inner->next();
        }
    };
    std::shared_ptr<core::blob::ObjectBackend> inner_;
    std::promise<void> gate_;
    // Shared, because many reads wait for the same signal. It is made from gate_, so gate_ has to
    // be declared before it.
    std::shared_future<void> opened_ = gate_.get_future().share();
};

// Built before the application, which opens its store while it is built.
struct HeldStore {
    std::shared_ptr<HeldReads> reads;
};

// Bases are constructed in the order listed, so reads exists when the constructor of StuckMail
// runs the lambda that fills it. As an ordinary member of this class it would be initialised after
// that, and the pointer just stored would be lost.
class CopiedSends : protected HeldStore, public StuckMail {
protected:
    CopiedSends()
        : StuckMail([this](const std::filesystem::path& root, const std::filesystem::path& cache) {
              std::filesystem::create_directories(root);
              reads = std::make_shared<HeldReads>(root);
              return std::make_shared<core::blob::BlobStore>("", cache, reads, 16, nullptr, true);
          }) {}
};

// What a send keeps while it waits is bounded by its admission: a request makes the local copy of
// its book only once its record is admitted, so one user's requests for many books at once
// (each copy as large as an audiobook) copy no more books than the user may have waiting.
TEST_F(CopiedSends, ARequestCopiesItsBookOnlyOnceItsSendIsAdmitted) {
    const auto share = row.share;
    const auto waiting = row.caller_queue;
    EXPECT_EQ(send_at_once(alice, share), lines("204", share));
    ASSERT_EQ(held_when(share), share);
    // One place left among the user's waiting sends.
    EXPECT_EQ(send_at_once(alice, waiting - 1), lines("204", waiting - 1));

    // Six requests compete for one free place, so one is expected to be admitted and five to be
    // refused, whichever comes first.
    constexpr int kBooks = 6;
    std::vector<std::int64_t> books;
    for (int i = 0; i < kBooks; ++i) {
        books.push_back(book(1, "Audiobook " + std::to_string(i)));
        // Each book is filled with its own letter, so no two have the same content or hash and
        // none could be served from another one's copy.
        file(books.back(), "Audiobook.epub", std::string(64 * 1024, static_cast<char>('a' + i)));
    }
    reads->holding = true;
    std::atomic<int> answered{0};
    std::vector<std::future<int>> statuses;
    // The id is captured by value because the loop variable changes while the threads run.
    // Everything else is shared by reference and outlives the futures' results collected below.
    for (const auto id : books) {
        statuses.push_back(std::async(std::launch::async, [&, id] {
            const int status = call("POST", "/book/" + std::to_string(id), alice).status;
            ++answered;
            return status;
        }));
    }
    // Each request has either begun its copy or been answered.
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return reads->held.load() + answered.load() == kBooks; }));
    // The condition above is met with one held read and five answers. Had a refused request copied
    // its book first, its read would be held too and the count would be higher than 1.
    EXPECT_EQ(reads->held.load(), 1) << "requests past the user's bound copied their books";
    // This has to come before the results are collected: the admitted request does not answer
    // until its copy is done, so waiting for it first would never end.
    reads->let_go();
    std::map<int, int> by_status;
    for (auto& status : statuses) ++by_status[status.get()];
    EXPECT_EQ(by_status, (std::map<int, int>{{204, 1}, {429, kBooks - 1}}));
    EXPECT_EQ(reads->held.load(), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_send"), static_cast<std::int64_t>(share + waiting));

    // A book the store does not hold: the request fails, and the record it was admitted with goes.
    reads->holding = false;
    // The row of the file stays and only its object is deleted, so the request passes every check
    // and fails when it makes the copy.
    const auto lost = book(1, "Lost");
    const auto lost_file = file(lost, "Lost.epub", "lost bytes");
    app.runtime().block_on(blob->delete_object(core::blob::object_key_for_book_file(lost, lost_file, "Lost.epub")));
    // Asked for by Bob, because Alice has no waiting place left and would be refused for that
    // before any copy is tried.
    const auto failed = call("POST", "/book/" + std::to_string(lost), bob);
    EXPECT_NE(failed.status, 204) << failed.text;
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_send WHERE user_id = " + std::to_string(bob_id)), 0);
    EXPECT_EQ(audit("EMAIL_SEND").size(), share + waiting) << "the failed request was audited as a send";
}

// Sends an earlier run left unfinished (a crash between the request and the end) are recorded as
// failed at the next start, each audited, and the ended ones are left as they were.
TEST_F(EmailApi, SendsFoundUnfinishedAtTheStartAreRecordedAsFailed) {
    const auto dune = book(1, "Dune");
    const auto dune_file = file(dune, "Dune.epub", "x");
    // The rows are written by hand, as a run that broke off would have left them. They name
    // provider 1 although none was created, so ending them cannot depend on the provider still
    // being there.
    for (const char* status : {"WAITING", "SENDING", "SENT"}) {
        app.exec(fmt::format("INSERT INTO email_send (user_id, username, book_id, book_file_id, provider_id, recipient, "
                             "title, status) VALUES ({}, 'alice', {}, {}, 1, 'reader@kindle.com', 'Dune', '{}')",
                             alice_id, dune, dune_file, status));
    }
    auto ending = service::mail::end_unfinished_sends(app.db(), {});
    // The result is the number of sends that were ended: the waiting and the sending one, but not
    // the sent one.
    EXPECT_EQ(app.runtime().block_on(std::move(ending)), 2u);
    EXPECT_EQ(audit("EMAIL_FAILED", 2),
              std::vector<std::string>(2, "Email failed: 'Dune' to reader@kindle.com - " +
                                              std::string(service::mail::kUnfinishedAtStart)));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_send WHERE status = 'FAILED' AND ended_at IS NOT NULL"), 2);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM email_send WHERE status = 'SENT'"), 1);
    // A second pass finds nothing left to end, so a further start does not record the same sends
    // as failed again.
    auto again = service::mail::end_unfinished_sends(app.db(), {});
    EXPECT_EQ(app.runtime().block_on(std::move(again)), 0u);
}

}  // namespace
}  // namespace folioark::api::testing
