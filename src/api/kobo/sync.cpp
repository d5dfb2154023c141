#include "api/kobo/sync.hpp"

#include "api/app/app_state.hpp"
#include "api/device_auth/kobo_auth.hpp"
#include "api/kobo/kobo.hpp"
#include "api/kobo/store_proxy.hpp"
#include "core/db/id_chunks.hpp"
#include "core/error/api_error.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/repository/book.hpp"
#include "core/repository/kobo_device.hpp"
#include "core/repository/kobo_snapshot.hpp"
#include "core/repository/permissions.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/outward_places.hpp"
#include "service/auth/caller_key.hpp"
#include "service/kobo/device_library.hpp"
#include "service/kobo/entitlements.hpp"
#include "service/kobo/kobo_shelf.hpp"
#include "service/kobo/kobo_time.hpp"
#include "service/kobo/sync_token.hpp"

#include <algorithm>
#include <unordered_set>
#include <cctype>
#include <limits>
#include <span>

namespace folioark::api::kobo::sync {

namespace {

namespace repo = core::repository;
namespace ent = service::kobo::entitlements;
using core::db::Connection;
using nlohmann::json;

constexpr std::string_view kSyncTarget = "folioark_api::kobo::sync";

std::vector<std::int64_t> visible_books(Connection& c, std::int64_t user_id, bool admin,
                                        const core::models::KoboSettings& settings) {
    return service::kobo::device_library(c, user_id, admin, settings);
}

// What a new sync keeps of the user's other snapshots: each device's own two (the one it pages
// and its last successful one), for as many devices as a user may bind, so that no sync takes
// away a snapshot another device is paging; and of the syncs without a device id (and the
// snapshots of an older build, which named none) a few, as many as before they were told
// apart. A user who invents device ids keeps no more than that.
repo::kobo_snapshot::SnapshotsKept snapshots_kept(Connection& c, std::int64_t user_id,
                                                  std::optional<std::string_view> device) {
    constexpr std::int64_t kMostDevicelessReaders = 4;
    const std::int64_t readers =
        std::clamp<std::int64_t>(repo::kobo_device::count_for_user(c, user_id), 1, kMostDevicelessReaders);
    return {.device = device, .devices = core::users::bound::kobo_devices.max, .deviceless = 2 * (readers - 1) + 1};
}

// The rows a sync writes in one transaction: a full sync of a large shelf writes as many rows
// as the shelf holds, and other users' writes wait for no more than a batch of them.
constexpr std::size_t kSyncWriteBatch = 200;

// A snapshot removed a batch of its rows per transaction, its own row last.
runtime::Task<void> drop_snapshot(const core::db::Database& db, std::string gone) {
    for (bool done = false; !done;) {
        done = co_await db.transaction([&](Connection& c) {
            return repo::kobo_snapshot::drop_snapshot_part(c, gone, static_cast<std::int64_t>(kSyncWriteBatch));
        });
    }
}

// What a sync page's items come to at most, as JSON text (the reading states and tags after the
// books take what room the books leave): a page ends at the book that
// fills it (at most this and one book), the books not reached staying unsynced for the device's
// next call, so a page of books at their bounds (a 64 KiB description, 100 authors of 1,000
// characters twice) holds a book or two, not a hundred. Ordinary books fill the page's count first.
constexpr std::size_t kSyncPageBytes = 256 * 1024;
// The most books built at once while a page fills, as many as its room takes at the size of the
// largest of the step before.
constexpr std::size_t kSyncBuildStep = 8;

// One row more than the page needs tells whether more remain.
struct Page {
    std::vector<std::int64_t> ids;
    bool more = false;
};
Page take_page(std::vector<std::int64_t> rows, std::int64_t limit) {
    Page page;
    page.more = static_cast<std::int64_t>(rows.size()) > limit;
    if (page.more) rows.resize(static_cast<std::size_t>(limit));
    page.ids = std::move(rows);
    return page;
}

std::pair<std::string_view, std::optional<std::string_view>> split_target(std::string_view target) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {target, std::nullopt};
    return {target.substr(0, q), target.substr(q + 1)};
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

runtime::Task<SyncAnswer> handle_library_sync(const AppState& state, const kobo_auth::KoboAuthUser& user,
                                              std::string_view target, std::string_view method,
                                              const http::Headers& headers, runtime::CancellationToken gone) {
    SyncAnswer answer;
    if (!user.sync_enabled) co_return answer;
    // The device's user is the caller of the sync's store work.
    const auto store = request_store(state, user.user_id);

    // The device's snapshots are told apart by a digest of its id: the id is a credential.
    const auto device_id = kobo_auth::device_id_from_headers(headers);
    const std::optional<std::string> device_key =
        device_id ? std::optional<std::string>(kobo_auth::device_digest(*device_id)) : std::nullopt;
    service::kobo::FolioarkSyncToken token = service::kobo::decode_sync_token(headers.get("x-kobo-synctoken"));
    const std::int64_t user_id = user.user_id;
    // 0 counts as 1; beyond the signed range SQLite's LIMIT could not take it anyway.
    const auto limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(
        state.config.app.kobo_sync_page_size, 1, std::numeric_limits<std::int64_t>::max() - 1));

    struct Prepared {
        bool admin = false;
        core::models::KoboSettings settings;
        std::optional<std::vector<std::int64_t>> visible;
    };
    Prepared prep = co_await state.db.read([&](Connection& c) {
        Prepared p;
        const auto permissions = repo::permissions::find_by_user_id(c, user_id);
        p.admin = permissions && permissions->permission_admin;
        p.settings = ent::load_settings_or_default(c);
        return p;
    });
    // The settings read once for the whole page, rather than once a step.
    const ent::DeviceContext device{user.user_id, user.token, request_base_url(headers), user.two_way_progress_sync,
                                    prep.settings};

    // Current snapshot: the ongoing one named by the token, or a new one.
    std::optional<repo::KoboLibrarySnapshotRow> current;
    if (token.ongoing_sync_point_id) {
        current = co_await state.db.read(
            [&](Connection& c) { return repo::kobo_snapshot::find_snapshot(c, *token.ongoing_sync_point_id, user_id); });
    }
    if (current) {
        log::debug(kSyncTarget, "Continuing ongoing Kobo sync snapshot", {{"snapshot", current->id}});
    } else {
        // The books are read apart from the writer and written a batch per transaction, so a
        // shelf of a whole catalogue never holds the writer for long; a book deleted between
        // the read and its batch is passed over by the insert. The device learns the snapshot's
        // id only from this answer, so no sync pages it half filled.
        const std::string id = crypto::uuid_v4();
        prep.visible = co_await state.db.read(
            [&](Connection& c) { return visible_books(c, user_id, prep.admin, prep.settings); });
        auto doomed = co_await state.db.transaction([&](Connection& c) {
            std::optional<std::string_view> key;
            if (device_key) key = *device_key;
            current = repo::kobo_snapshot::create_snapshot_row(c, id, user_id, key);
            std::optional<std::string_view> previous;
            if (token.last_successful_sync_point_id) previous = *token.last_successful_sync_point_id;
            return repo::kobo_snapshot::snapshots_to_prune(c, user_id, id, previous, snapshots_kept(c, user_id, key));
        });
        const std::span<const std::int64_t> books(*prep.visible);
        for (std::size_t at = 0; at < books.size(); at += kSyncWriteBatch) {
            const auto batch = books.subspan(at, std::min<std::size_t>(kSyncWriteBatch, books.size() - at));
            co_await state.db.transaction([&](Connection& c) { repo::kobo_snapshot::insert_snapshot_books(c, id, batch); });
        }
        for (const auto& gone : doomed) co_await drop_snapshot(state.db, gone);
    }
    const std::string current_id = current->id;

    std::optional<std::string> previous_id;
    if (token.last_successful_sync_point_id) {
        // A device that synced against a catalogue a restore replaced, and whose snapshot that
        // catalogue took with it, is compared with what the restore announced: sent the whole
        // shelf, and told of the books it may hold that this catalogue lacks as removed.
        auto previous = co_await state.db.read([&](Connection& c) {
            auto named = repo::kobo_snapshot::find_snapshot(c, *token.last_successful_sync_point_id, user_id);
            return named ? named : repo::kobo_snapshot::find_restore_announcement(c, user_id);
        });
        if (previous && previous->id != current_id) previous_id = previous->id;
    }

    std::vector<json> items;
    std::size_t page_bytes = 0;
    // The entitlements of `ids` in their order into the page, a step at a time, until the page
    // holds its bytes: it ends at the book that fills it, and the books built past it are let go
    // unsent. Returns how many of `ids` it reached (sent, or left out to be asked again).
    // A book left out (its converted file still being built) stays unsynced for the next round.
    ent::LeftOut left_out;
    const auto build_within = [&](std::span<const std::int64_t> ids, std::string_view kind) -> runtime::Task<std::size_t> {
        std::size_t reached = 0, step = 1;
        while (reached < ids.size() && page_bytes < kSyncPageBytes) {
            const auto part = ids.subspan(reached, std::min(step, ids.size() - reached));
            auto building = ent::build_entitlements(state.db, store, device, std::vector<std::int64_t>(part.begin(), part.end()),
                                                    &left_out);
            auto built = co_await std::move(building);
            std::size_t largest = 1;
            reached += part.size();
            for (auto& [id, payload] : built) {
                if (page_bytes >= kSyncPageBytes) {
                    // The first book past the page, and the rest of the step after it, wait for the next.
                    reached = static_cast<std::size_t>(std::ranges::find(ids, id) - ids.begin());
                    break;
                }
                const std::size_t bytes = folioark::json::write_json(payload).size();
                largest = std::max(largest, bytes);
                page_bytes += bytes + 1;
                items.push_back(json{{kind, std::move(payload)}});
            }
            if (page_bytes < kSyncPageBytes) step = std::clamp<std::size_t>((kSyncPageBytes - page_bytes) / largest, 1, kSyncBuildStep);
        }
        co_return reached;
    };
    // The reached books the device was told of, marked synced.
    const auto mark_told = [&](std::span<const std::int64_t> reached) -> runtime::Task<void> {
        std::vector<std::int64_t> told(reached.begin(), reached.end());
        std::erase_if(told, [&](std::int64_t id) { return std::ranges::find(left_out.ids, id) != left_out.ids.end(); });
        co_await state.db.write([&](Connection& c) { repo::kobo_snapshot::mark_books_synced(c, current_id, told); });
    };
    bool more = false;
    if (previous_id) {
        std::int64_t remaining = limit;
        bool more_later = false;
        // Books unchanged since the previous snapshot need not be sent again.
        for (std::optional<std::int64_t> after = 0; after;) {
            after = co_await state.db.transaction([&](Connection& c) {
                return repo::kobo_snapshot::mark_unchanged_synced_after(c, current_id, *previous_id, *after,
                                                                        static_cast<std::int64_t>(kSyncWriteBatch));
            });
        }
        Page added = co_await state.db.read([&](Connection& c) {
            return take_page(repo::kobo_snapshot::find_added_books(c, current_id, *previous_id, remaining + 1), remaining);
        });
        // Whether the page filled before the end of `page`.
        bool full = false;
        auto build_page = [&](const Page& page, std::string_view kind) -> runtime::Task<void> {
            if (page.ids.empty()) co_return;
            const std::span<const std::int64_t> ids(page.ids);
            auto filling = build_within(ids, kind);
            const std::size_t reached = co_await std::move(filling);
            co_await mark_told(ids.first(reached));
            if (left_out.ask_again_now) more_later = true;
            if (reached < ids.size()) full = true;
            remaining -= static_cast<std::int64_t>(reached);
        };
        co_await build_page(added, "NewEntitlement");
        bool changed_more = false;
        if (remaining > 0 && !added.more && !full) {
            Page changed = co_await state.db.read([&](Connection& c) {
                return take_page(repo::kobo_snapshot::find_changed_books(c, current_id, *previous_id, remaining + 1),
                                 remaining);
            });
            co_await build_page(changed, "ChangedProductMetadata");
            changed_more = changed.more;
        }
        bool removed_more = false;
        if (remaining >= 1 && !added.more && !changed_more && !full) {
            const std::string now = service::kobo::rfc3339_now();
            auto removed = co_await state.db.read([&](Connection& c) {
                Page page = take_page(repo::kobo_snapshot::find_removed_books(c, current_id, *previous_id, remaining + 1),
                                      remaining);
                std::vector<json> out;
                std::unordered_set<std::int64_t> live;
                core::db::for_each_id_chunk(page.ids, [&](std::span<const std::int64_t> piece) {
                    for (const std::int64_t id : repo::book::find_live_ids_among(c, piece)) live.insert(id);
                });
                for (const std::int64_t id : page.ids) {
                    out.push_back(json{{"ChangedEntitlement", ent::removal_payload(id, live.contains(id), now)}});
                }
                return std::make_pair(std::move(page), std::move(out));
            });
            if (!removed.first.ids.empty()) {
                co_await state.db.write([&](Connection& c) {
                    repo::kobo_snapshot::track_removed_books(c, current_id, user_id, removed.first.ids);
                });
            }
            for (auto& item : removed.second) {
                page_bytes += folioark::json::write_json(item).size() + 1;
                items.push_back(std::move(item));
            }
            removed_more = removed.first.more;
        }
        more = added.more || changed_more || removed_more || more_later || full;
    } else {
        const auto ids = co_await state.db.read([&](Connection& c) {
            std::vector<std::int64_t> out;
            for (const auto& row : repo::kobo_snapshot::find_unsynced_books(c, current_id, limit)) out.push_back(row.book_id);
            return out;
        });
        auto filling = build_within(ids, "NewEntitlement");
        const std::size_t reached = co_await std::move(filling);
        co_await mark_told(std::span<const std::int64_t>(ids).first(reached));
        // Books left out for a build the device is not asked to wait for do not call it back;
        // books the page had no room for are unsynced still, and do.
        const std::size_t waiting = left_out.ask_again_now ? 0 : left_out.ids.size();
        more = co_await state.db.read([&](Connection& c) {
            for (const auto& row : repo::kobo_snapshot::find_unsynced_books(c, current_id, static_cast<std::int64_t>(waiting) + 1)) {
                if (std::ranges::find(left_out.ids, row.book_id) == left_out.ids.end() || left_out.ask_again_now) return true;
            }
            return false;
        });
    }

    // The reading states and the collections go out under the page's bytes too, after the
    // books: the states a step at a time to the state that fills the page, those not reached
    // left unstamped for the next page; then the tags, each whole (a device takes a tag as one
    // object), a tag that would bring the page past its bytes waiting for the next page, where
    // it goes first, and alone when it is larger than a page. The tags sent are kept under the
    // snapshot until the sync ends, so that each page carries on with the rest.
    if (!more) {
        // A page the books filled has no room left: what waits goes on the next.
        const std::size_t room = page_bytes < kSyncPageBytes ? kSyncPageBytes - page_bytes : 0;
        auto reading = ent::sync_reading_states(state.db, store, current_id, user_id, user.two_way_progress_sync, room);
        const auto states = co_await std::move(reading);
        for (const auto& reading_state : states.states) items.push_back(ent::reading_state_item(reading_state));
        page_bytes += states.bytes;
        more = states.more;
    }
    if (!more) {
        if (!prep.visible) {
            prep.visible = co_await state.db.read(
                [&](Connection& c) { return visible_books(c, user_id, prep.admin, prep.settings); });
        }
        const ent::VisibleSet visible(prep.visible->begin(), prep.visible->end());
        const auto already = co_await state.db.read([&](Connection& c) {
            const auto sent = repo::kobo_snapshot::find_sent_tags(c, current_id);
            return std::unordered_set<std::string>(sent.begin(), sent.end());
        });
        // The collections evaluate every magic shelf the user may see, others' public ones
        // among them: a heavy read (a permit in the user's share, its time limit), stopped
        // once the device has gone.
        std::vector<json> tags;
        std::vector<std::string> tag_ids;
        bool tags_more = false;
        {
            const core::db::Database heavy = co_await state.db.within_heavy_read(gone, runtime::CallerKey::user(user_id));
            co_await heavy.read([&](Connection& c) {
                ent::visit_tags(
                    c, user_id, visible, [&](std::string_view id) { return already.contains(std::string(id)); },
                    [&](std::string id, json tag) {
                        const std::size_t bytes = folioark::json::write_json(tag).size() + 1;
                        if (page_bytes > 0 && page_bytes + bytes > kSyncPageBytes) {
                            tags_more = true;
                            return false;
                        }
                        page_bytes += bytes;
                        tags.push_back(std::move(tag));
                        tag_ids.push_back(std::move(id));
                        return true;
                    });
            });
            heavy.finish_heavy_read();
        }
        for (auto& tag : tags) items.push_back(std::move(tag));
        if (tags_more) {
            more = true;
            co_await state.db.write([&](Connection& c) { repo::kobo_snapshot::mark_tags_sent(c, current_id, tag_ids); });
        }
    }
    if (!more) {
        if (co_await forward_to_store_enabled(state)) {
            const auto [path, query] = split_target(target);
            std::optional<std::string_view> raw;
            if (token.raw_kobo_sync_token) raw = *token.raw_kobo_sync_token;
            try {
                // Only the call to the store holds an outward place, in the user's share: a
                // household's devices page their syncs at once, and pages answered here call
                // nothing out.
                auto taking = runtime::outward_places().take(runtime::CallerKey::user(user_id), gone);
                const runtime::OutwardPlace place = co_await std::move(taking);
                auto forwarding = gone.run_until_cancelled(
                    proxy_to_store(state, method, path, query, headers, std::nullopt, raw));
                auto forwarded = co_await std::move(forwarding);
                if (!forwarded) throw runtime::Cancelled();
                const KoboProxyResponse store = std::move(*forwarded);
                for (const auto& [name, value] : store.headers) answer.headers.set(name, value);
                if (store.body && store.body->is_array()) {
                    for (const auto& node : *store.body) {
                        if (node.is_object() && (node.contains("NewEntitlement") || node.contains("ChangedEntitlement"))) {
                            items.push_back(node);
                        } else {
                            log::warn(kSyncTarget, "Unknown entitlement type in Kobo response",
                                      {{"node", folioark::json::write_json(node)}});
                        }
                    }
                }
                if (auto flag = store.headers.get("x-kobo-sync"); flag && iequals_ascii(*flag, "continue")) more = true;
                if (auto upstream = store.headers.get("x-kobo-synctoken")) {
                    token.raw_kobo_sync_token = service::kobo::decode_sync_token(*upstream).raw_kobo_sync_token;
                }
            } catch (const runtime::Cancelled&) {
                throw;
            } catch (const std::exception& e) {
                // The store out of reach, or the user's outward places all taken: this sync goes
                // on without the store's books, and the raw token stays for the next one.
                log::warn(kSyncTarget, "Failed to get response from Kobo /v1/library/sync, fallback to noproxy",
                          {{"error", e.what()}});
            }
        }
    }

    service::kobo::FolioarkSyncToken next;
    next.raw_kobo_sync_token = token.raw_kobo_sync_token;
    if (more) {
        answer.headers.set("x-kobo-sync", "continue");
        next.ongoing_sync_point_id = current_id;
        next.last_successful_sync_point_id = previous_id;
    } else {
        answer.headers.remove("x-kobo-sync");
        // The announcement stays for the user's other devices.
        if (previous_id && !repo::kobo_snapshot::is_restore_announcement(*previous_id)) {
            co_await drop_snapshot(state.db, *previous_id);
        }
        co_await state.db.write([&](Connection& c) { repo::kobo_snapshot::finish_sync(c, std::nullopt, current_id); });
        next.last_successful_sync_point_id = current_id;
    }
    answer.headers.set("x-kobo-synctoken", service::kobo::encode_sync_token(next));
    answer.items = std::move(items);
    co_return answer;
}

runtime::Task<http::Response> kobo_sync_entry(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto& user = kobo_auth::kobo_auth_user(req);
    auto answer = co_await handle_library_sync(state, user, req.target(), req.method(), req.headers(), req.client_gone());
    std::string body = "[";
    for (std::size_t i = 0; i < answer.items.size(); ++i) {
        if (i) body += ',';
        folioark::json::append_json(body, answer.items[i]);
    }
    body += ']';
    http::Response res = http::Response::json(answer.status, std::move(body));
    for (const auto& [name, value] : answer.headers) res.headers().set(name, value);
    co_return res;
}

}  // namespace folioark::api::kobo::sync
