// The bytes of request bodies held in memory, as the "request-bodies" row declares them: the
// place's shares (a caller, its group, the whole, the server's own work), and the body reader
// holding a body's bytes before it reads them: a declared length at once, a chunked body piece
// by piece, a body buffered by a layer counted once, a form's text field as it is kept. The
// bodies come from a wire-like source that counts what was read of it, so "refused before the
// body was read" is a count.

#include "platform/http/multipart.hpp"
#include "platform/http/request.hpp"
#include "platform/runtime/body_memory.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/tested_places.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace folioark::http {
namespace {

using runtime::CallerKey;

const runtime::PlaceRow& row() { return runtime::place_row(runtime::Place::RequestBodies); }

runtime::Runtime& rt() {
    static runtime::Runtime r(1);
    return r;
}

CallerKey net(const char* address) { return *CallerKey::network_of(address); }

// A body as a connection gives it: `pieces` one read each, the length declared or not; it
// counts the bytes handed out.
class WireBody final : public BodySource {
public:
    WireBody(std::vector<std::string> pieces, bool declare) : pieces_(std::move(pieces)) {
        if (declare) {
            std::uint64_t n = 0;
            for (const auto& p : pieces_) n += p.size();
            declared_ = n;
        }
    }
    Task<std::size_t> read_some(std::span<char> out) override {
        // What the reader holds each time it asks for more.
        if (watch_) held_at_reads_.push_back({watch_->held_bytes(), read_ + out.size()});
        if (next_ == pieces_.size()) co_return 0;
        std::string& piece = pieces_[next_];
        const std::size_t n = std::min(out.size(), piece.size() - at_);
        std::memcpy(out.data(), piece.data() + at_, n);
        at_ += n;
        read_ += n;
        if (at_ == piece.size()) {
            ++next_;
            at_ = 0;
        }
        co_return n;
    }
    std::optional<std::uint64_t> declared_length() const override { return declared_; }

    std::uint64_t read_ = 0;
    const RequestBody* watch_ = nullptr;
    // At each read: what the reader held, and what it would have read were the read filled.
    struct Seen {
        std::size_t held;
        std::uint64_t wanted;
    };
    std::vector<Seen> held_at_reads_;

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    std::size_t at_ = 0;
    std::optional<std::uint64_t> declared_;
};

struct Wired {
    std::shared_ptr<WireBody> wire;
    RequestBody body;
};

Wired wired(std::vector<std::string> pieces, bool declare, CallerKey caller, std::uint64_t limit = 1ull << 32) {
    Wired w{std::make_shared<WireBody>(std::move(pieces), declare), {}};
    w.body = RequestBody(w.wire);
    w.body.set_limit(limit);
    w.body.count_for([caller] { return caller; });
    return w;
}

std::vector<std::string> pieces_of(std::size_t total, std::size_t piece) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < total; at += piece) out.emplace_back(std::min(piece, total - at), 'x');
    return out;
}

// Takes past one share and answers with the status of the refusal (0: taken).
int take_status(runtime::BodyMemory& place, const CallerKey& caller, std::size_t bytes, std::size_t holding = 0) {
    try {
        place.take(caller, bytes, holding);
        return 0;
    } catch (const runtime::ServerBusy& e) {
        return e.status();
    }
}

TEST(RequestBodies, TheRowKeepsEveryLegitimateBodyWithinOneShare) {
    EXPECT_EQ(row().layer, runtime::PlaceLayer::Transport);
    // A body read whole and the HTTP/2 bytes received for it fit one caller's share.
    EXPECT_GE(row().share, 2 * in_memory_body_limit);
    EXPECT_LE(row().share, row().group_share);
    EXPECT_LE(row().group_share, row().whole);
}

TEST(RequestBodies, ACallerItsGroupAndTheWholeAreEachBounded) {
    runtime::BodyMemoryRules rules;
    rules.whole = 100;
    rules.caller_share = 30;
    rules.group_share = 50;
    struct Case {
        const char* name;
        std::vector<std::pair<CallerKey, std::size_t>> before;
        CallerKey caller;
        std::size_t bytes;
        int status;
    };
    const CallerKey a = net("203.0.113.7"), a2 = net("203.0.113.8"), a3 = net("203.0.113.9");
    const CallerKey b = net("198.51.100.1"), c = net("192.0.2.1"), d = net("2001:db8:1:2::5");
    const std::vector<Case> cases = {
        {"within the share", {{a, 20}}, a, 10, 0},
        {"past the caller's share", {{a, 20}}, a, 11, 429},
        {"another network of the group, within the group", {{a, 30}}, a2, 20, 0},
        {"past the group's share, from a network holding nothing", {{a, 30}, {a2, 20}}, a3, 1, 429},
        {"a user is a group of its own", {{a, 30}, {a2, 20}}, CallerKey::user(7), 30, 0},
        {"past the whole", {{a, 30}, {a2, 20}, {b, 30}, {d, 20}}, c, 1, 503},
        {"the server's own work within the whole", {{a, 30}}, CallerKey::server(), 70, 0},
        {"the server's own work past the whole", {{a, 30}}, CallerKey::server(), 71, 503},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        runtime::BodyMemory place(runtime::TestedPlaces::key(), rules);
        for (const auto& [who, n] : k.before) ASSERT_EQ(take_status(place, who, n), 0);
        const std::size_t held = place.held();
        EXPECT_EQ(take_status(place, k.caller, k.bytes), k.status);
        // A refused take takes nothing.
        EXPECT_EQ(place.held(), held + (k.status == 0 ? k.bytes : 0));
    }
    // What is given back is free again, to the caller and its group.
    runtime::BodyMemory place(runtime::TestedPlaces::key(), rules);
    place.take(a, 30);
    place.take(a2, 20);
    place.give(a, 30);
    EXPECT_EQ(place.held_by(a), 0u);
    EXPECT_EQ(place.held_by_group(a.group()), 20u);
    EXPECT_EQ(take_status(place, a3, 30), 0);
}

TEST(RequestBodies, LargeBodiesFromManyNetworksLeaveRoomForSmallOnes) {
    // Large bodies from networks of several groups fill the whole but for its reserve: a small
    // body from anyone (a sign-in) still passes, up to the whole, and a holder that has grown
    // past the small body no longer takes from the reserve.
    runtime::BodyMemoryRules rules;
    rules.whole = 1000;
    rules.caller_share = 300;
    rules.group_share = 600;
    rules.small_reserve = 200;
    rules.small_body = 10;
    runtime::BodyMemory place(runtime::TestedPlaces::key(), rules);
    const std::vector<CallerKey> large = {net("203.0.113.1"), net("203.0.113.2"), net("198.51.100.1"),
                                          net("192.0.2.1")};
    std::vector<runtime::HeldBytes> holders;
    std::size_t refused = 0;
    for (const CallerKey& caller : large) {
        for (int body = 0; body < 2; ++body) {
            runtime::HeldBytes held(place, caller);
            try {
                held.take(150);
                holders.push_back(std::move(held));
            } catch (const runtime::ServerBusy& e) {
                EXPECT_EQ(e.status(), 503);
                ++refused;
            }
        }
    }
    EXPECT_EQ(place.held(), 750u);  // five of them: the sixth would pass 1000 - 200
    EXPECT_EQ(refused, 3u);
    // A large body grows to the reserve, and no further; a fresh holder's small body passes.
    EXPECT_EQ(take_status(place, large[2], 50, 150), 0);
    EXPECT_EQ(take_status(place, large[2], 1, 200), 503);
    EXPECT_EQ(take_status(place, net("192.0.2.77"), 10), 0);
    runtime::HeldBytes growing(place, net("198.51.100.9"));
    growing.take(10);
    EXPECT_THROW(growing.take(1), runtime::ServerBusy);  // 11 bytes is no small body
    EXPECT_EQ(growing.bytes(), 10u);
    // Small bodies take the reserve to the whole, and no further.
    std::size_t small = 0;
    for (int i = 0; i < 100 && take_status(place, net(("2001:db8:" + std::to_string(i) + "::1").c_str()), 10) == 0; ++i) ++small;
    EXPECT_EQ(place.held(), 1000u);
    EXPECT_EQ(small, 18u);
    // The server's row keeps such a reserve, below the whole and room for a sign-in's body.
    const auto& served = runtime::body_memory().rules();
    EXPECT_GT(served.small_reserve, 0u);
    EXPECT_LT(served.small_reserve, served.whole - served.caller_share);
    EXPECT_GE(served.small_body, 4096u);
}

TEST(RequestBodies, ADeclaredBodyIsHeldWholeBeforeAByteIsRead) {
    const CallerKey caller = net("203.0.113.21");
    const std::size_t size = 3 * 1024 * 1024;
    {
        auto w = wired(pieces_of(size, 65536), true, caller);
        w.wire->watch_ = &w.body;
        const std::string got = rt().block_on(w.body.read_all());
        EXPECT_EQ(got.size(), size);
        ASSERT_FALSE(w.wire->held_at_reads_.empty());
        EXPECT_EQ(w.wire->held_at_reads_.front().held, size) << "held before the first read";
        EXPECT_EQ(runtime::body_memory().held_by(caller), size) << "held until the request ends";
    }
    EXPECT_EQ(runtime::body_memory().held_by(caller), 0u) << "given back with the request";
}

TEST(RequestBodies, ABodyPastTheShareIsRefusedBeforeItIsRead) {
    const CallerKey caller = net("203.0.113.22");
    const std::size_t body = in_memory_body_limit;
    std::vector<Wired> held;
    // The share holds this many whole bodies of the largest size; the next is refused unread.
    const std::size_t fit = row().share / body;
    for (std::size_t i = 0; i < fit; ++i) {
        held.push_back(wired(pieces_of(body, 1 << 20), true, caller));
        rt().block_on(held.back().body.read_all());
    }
    auto next = wired(pieces_of(body, 1 << 20), true, caller);
    try {
        rt().block_on(next.body.read_all());
        ADD_FAILURE() << "a body past the share was read";
    } catch (const runtime::ServerBusy& e) {
        EXPECT_EQ(e.status(), row().caller_status);
        EXPECT_EQ(std::string(e.what()), row().caller_text);
    }
    EXPECT_EQ(next.wire->read_, 0u);
    EXPECT_EQ(runtime::body_memory().held_by(caller), fit * body);
    // Another network is answered meanwhile.
    auto other = wired({"{}"}, true, net("198.51.100.22"));
    EXPECT_EQ(rt().block_on(other.body.read_all()), "{}");
}

TEST(RequestBodies, AChunkedBodyIsHeldPieceByPieceAheadOfItsReads) {
    const CallerKey caller = net("203.0.113.23");
    const std::size_t size = 1024 * 1024 + 333;
    auto w = wired(pieces_of(size, 4000), false, caller);
    w.wire->watch_ = &w.body;
    const std::string got = rt().block_on(w.body.read_all());
    EXPECT_EQ(got.size(), size);
    // Each read was held before it was asked for, and the holding kept close to what came.
    ASSERT_FALSE(w.wire->held_at_reads_.empty());
    for (const auto& seen : w.wire->held_at_reads_) {
        EXPECT_GE(seen.held, std::min<std::uint64_t>(seen.wanted, in_memory_body_limit + 1)) << "read before it was held";
        // Held as a string grows, by doubling: never more than twice what came, and a piece.
        EXPECT_LE(seen.held, 2 * seen.wanted + 65536) << "held far ahead of what came";
    }
    EXPECT_LE(w.body.held_bytes(), 2 * size + 65536);
    EXPECT_GE(w.body.held_bytes(), size);
    // A chunked body past the share is refused once its pieces reach it, never read beyond.
    std::vector<Wired> fill;
    for (std::size_t i = 0; i + 1 < row().share / in_memory_body_limit; ++i) {
        fill.push_back(wired(pieces_of(in_memory_body_limit, 1 << 20), true, caller));
        rt().block_on(fill.back().body.read_all());
    }
    auto past = wired(pieces_of(in_memory_body_limit, 65536), false, caller);
    EXPECT_THROW(rt().block_on(past.body.read_all()), runtime::ServerBusy);
    EXPECT_LE(runtime::body_memory().held_by(caller), row().share);
    EXPECT_LT(past.wire->read_, in_memory_body_limit);
}

TEST(RequestBodies, ABodyBufferedByALayerIsHeldOnceAndReadWithoutACopy) {
    const CallerKey caller = net("203.0.113.24");
    const std::size_t size = 2 * 1024 * 1024;
    auto w = wired(pieces_of(size, 65536), true, caller, 4ull << 30);
    rt().block_on(w.body.buffer());
    EXPECT_EQ(runtime::body_memory().held_by(caller), size);
    EXPECT_EQ(w.body.limit(), 4ull << 30);
    const std::string got = rt().block_on(w.body.read_all());
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(runtime::body_memory().held_by(caller), size) << "read from memory, not held again";
}

TEST(RequestBodies, TheOverlongAreRefusedByTheirLimitWhateverTheShare) {
    const CallerKey caller = net("203.0.113.25");
    auto declared = wired(pieces_of(in_memory_body_limit + 1, 1 << 20), true, caller);
    EXPECT_THROW(rt().block_on(declared.body.read_all()), BodyTooLarge);
    EXPECT_EQ(declared.wire->read_, 0u);
    auto chunked = wired(pieces_of(2000, 100), false, caller);
    EXPECT_THROW(rt().block_on(chunked.body.read_all(1000)), BodyTooLarge);
    EXPECT_LE(chunked.wire->read_, 1100u);
}

// A form's text field is held as it is kept; its preamble is not kept at all.
std::string form(const std::string& preamble, const std::string& field_value) {
    return preamble + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"bookIds\"\r\n\r\n" + field_value +
           "\r\n--XyZ--\r\n";
}

struct FormRead {
    std::optional<std::string> text;
    int refused = 0;
    std::size_t held = 0;
};

FormRead read_form_field(const std::string& bytes, CallerKey caller, std::size_t most = in_memory_body_limit) {
    Headers headers;
    headers.set("content-type", "multipart/form-data; boundary=XyZ");
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += 65536) pieces.push_back(bytes.substr(at, 65536));
    FormRead out;
    {
        Request req("POST", "/upload", headers, std::make_shared<WireBody>(pieces, false));
        req.body().set_limit(1ull << 32);
        req.body().count_for([caller] { return caller; });
        try {
            out.text = rt().block_on([](Request& r, std::size_t m) -> Task<std::string> {
                Multipart parts(r);
                auto field = co_await parts.next_field();
                if (!field) co_return std::string("no field");
                co_return co_await field->text(m);
            }(req, most));
        } catch (const runtime::ServerBusy& e) {
            out.refused = e.status();
        } catch (const MultipartError& e) {
            out.refused = e.status();
        }
    }
    out.held = runtime::body_memory().held_by(caller);
    return out;
}

TEST(RequestBodies, AFormsTextFieldIsHeldAndBounded) {
    const CallerKey caller = net("203.0.113.26");
    const auto small = read_form_field(form("", "1,2,3"), caller);
    EXPECT_EQ(small.text, "1,2,3");
    EXPECT_EQ(small.held, 0u) << "given back with its request";
    const auto overlong = read_form_field(form("", std::string(3000, '7')), caller, 2000);
    EXPECT_EQ(overlong.refused, 413);
    // A caller whose share is held has its field refused as it is kept.
    std::vector<Wired> fill;
    for (std::size_t i = 0; i < row().share / in_memory_body_limit; ++i) {
        fill.push_back(wired(pieces_of(in_memory_body_limit, 1 << 20), true, caller));
        rt().block_on(fill.back().body.read_all());
    }
    EXPECT_EQ(read_form_field(form("", "1,2,3"), caller).refused, row().caller_status);
    fill.clear();
    // A preamble of many MiB, dropped as it comes but for a tail that may start the delimiter:
    // the field after it still reads.
    const auto after_preamble = read_form_field(form(std::string(6 * 1024 * 1024, 'p'), "42"), caller);
    EXPECT_EQ(after_preamble.text, "42");
}

}  // namespace
}  // namespace folioark::http
