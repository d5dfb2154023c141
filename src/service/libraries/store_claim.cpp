/*
 * Ties a store to a single catalogue through a small marker object, and refuses a store whose key
 * space belongs to or overlaps another catalogue's. claim_store reads the marker, looks for claims
 * above and below the store's own space, and writes a claim only when none stands;
 * confirm_store_claim repeats part of that without writing. The claiming itself runs in rounds:
 * each contender leaves a candidate, lists the others, and writes only when alone. The store is
 * the only state contenders share, so the order of mark, list, write and read back carries the
 * whole exclusion. Local stores are searched through the filesystem, buckets through keys.
 */
#include "service/libraries/store_claim.hpp"

#include "core/blob/stored_check.hpp"
#include "core/blob/store_marks.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/catalogue.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace folioark::service::libraries {
namespace {

constexpr std::string_view kTarget = "folioark::store_claim";
// A claim is one short line; anything longer is not ours to read whole.
constexpr std::uint64_t kClaimMaxBytes = 256;

// Accepts 1 to 64 lowercase hex digits and nothing else: "3fa9" passes, "3FA9" and "3fa9\n" do
// not. Callers therefore strip the line end first.
bool is_name(std::string_view text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string describe_store(const core::blob::StoreSettings& settings) {
    if (settings.backend == "local") return fmt::format("the local store directory {}", settings.local_root.string());
    std::string out = fmt::format("the bucket {} at {}", settings.bucket.value_or(""), settings.endpoint.value_or(""));
    if (!settings.prefix.empty()) out += fmt::format(" under the prefix {}", settings.prefix);
    return out;
}

// Asks for the size first, then reads and checks the content. An empty result means only that the
// store has no claim; a claim that is present but malformed throws, so callers never mistake it
// for a free store.
runtime::Task<std::optional<std::string>> read_store_claim(const core::blob::BlobStore& store) {
    const std::string key(store_claim_key);
    std::optional<core::blob::ObjectMetadata> found;
    try {
        found = co_await store.head(key);
    } catch (const core::ApiError& e) {
        // Only NotFound counts as unclaimed. Swallowing any other error would let a store that
        // could not be asked look free, and the caller would go on to claim it.
        if (e.kind() != core::ApiErrorKind::NotFound) throw;
    }
    if (!found) co_return std::nullopt;
    if (found->size > kClaimMaxBytes) {
        throw StoreClaimRefused(fmt::format("The store's {} holds {} bytes, which is no catalogue's name: it was not "
                                            "written by folioark; move it away if the store is this catalogue's",
                                            key, found->size));
    }
    // The claim is no book's object and has no record: read raw, bounded by the size its HEAD gave.
    std::string text = co_await core::blob::read_mark(store, key, kClaimMaxBytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // This also catches a claim that is empty, or holds nothing but line ends.
    if (!is_name(text)) {
        throw StoreClaimRefused(fmt::format("The store's {} holds no catalogue's name: it was not written by folioark; "
                                            "move it away if the store is this catalogue's",
                                            key));
    }
    co_return text;
}

runtime::Task<void> write_store_claim(const core::blob::BlobStore& store, const std::string& catalogue_id) {
    // Verified like every write: a claim the store acknowledged and did not keep is no claim.
    auto put = core::blob::put_bytes_verified(store, std::string(store_claim_key), catalogue_id + "\n",
                                              std::string("text/plain"), "catalogue claim");
    co_await std::move(put);
}

// Works on the key's text alone. "a/b/folioark-catalogue" gives "a/b", and
// "books/folioark-catalogue.claiming/3fa9" gives "books". The store's own claim and candidates
// have no slash before the marker name, so they give nothing and a store never reports itself as
// nested.
std::optional<std::string> nested_claim_space(std::string_view key) {
    const std::string claim = fmt::format("/{}", store_claim_key);
    if (key.size() > claim.size() && key.ends_with(claim)) return std::string(key.substr(0, key.size() - claim.size()));
    const std::string candidates = fmt::format("/{}", claim_candidates_prefix);
    if (const auto at = key.find(candidates); at != std::string_view::npos && at > 0) {
        return std::string(key.substr(0, at));
    }
    return std::nullopt;
}

namespace {

// A candidate older than this was left by a start that died in its round: it is passed over.
constexpr std::chrono::minutes kStaleCandidate{10};
// With the pauses of round_pause, six lost rounds wait between about 1 and 10.5 seconds in total,
// besides the store's own time.
constexpr int kClaimRounds = 6;

// Another catalogue's key space that overlaps this store's: where it is, and its catalogue.
struct Overlap {
    // A phrase ready to stand in the refusal's sentence, such as "the prefix books" or "the
    // bucket's root".
    std::string where;
    // The other catalogue's name, or a placeholder when its claim holds none. For a catalogue
    // still claiming, it is taken from the candidate's key.
    std::string catalogue;
};

// The lenient counterpart of read_store_claim, for claims of other spaces: bad content becomes a
// placeholder instead of an exception, so the overlap is still reported as one.
std::string claim_text(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return is_name(text) ? text : std::string("(unreadable claim)");
}

// The claim a local store directory's file holds (blocking).
std::string claim_in_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text(kClaimMaxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount is what was really read, so the buffer's padding is cut off. A file that cannot be
    // opened leaves 0 bytes, which claim_text turns into the placeholder.
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return claim_text(std::move(text));
}

// The claims of the key spaces around this store: the bucket's root and every prefix above the
// store's own, or the directories above a local root.
runtime::Task<std::optional<Overlap>> enclosing_claim(const core::blob::BlobStore& store) {
    if (store.is_local) {
        const auto own = store.local_file(store_claim_key);
        if (!own) co_return std::nullopt;
        // Named first: g++ 12 destroys twice the captures of a lambda built inside co_await.
        auto look = [root = own->parent_path()]() -> std::optional<Overlap> {
            std::error_code ec;
            // Starts one level above the store's root, so the store's own claim is not taken for a
            // surrounding one.
            for (auto dir = root.parent_path(); !dir.empty(); dir = dir.parent_path()) {
                const auto file = dir / store_claim_key;
                if (std::filesystem::is_regular_file(file, ec)) {
                    return Overlap{fmt::format("the local store directory {}", dir.string()), claim_in_file(file)};
                }
                // The parent of a root path is that path itself, so without this the loop would
                // never end. A relative path ends at the empty parent instead.
                if (dir == dir.root_path()) break;
            }
            return std::nullopt;
        };
        co_return co_await runtime::blocking(std::move(look));
    }
    // Collects the bucket's root and each proper ancestor of the prefix: "a/b/c" gives "", "a" and
    // "a/b". The full prefix is left out, since the claim there is the store's own.
    std::vector<std::string> spaces{""};
    for (std::size_t at = store.prefix.find('/'); at != std::string::npos; at = store.prefix.find('/', at + 1)) {
        spaces.push_back(store.prefix.substr(0, at));
    }
    // A store at the bucket's root has nothing around it. Going on would read its own claim at ""
    // and report it as an overlap.
    if (store.prefix.empty()) co_return std::nullopt;
    for (const auto& space : spaces) {
        const std::string path = space.empty() ? std::string(store_claim_key) : fmt::format("{}/{}", space, store_claim_key);
        // The path is built from the bucket's root, not from the store's prefix, because these
        // claims lie outside the store's own keys.
        auto reading = core::blob::read_mark_at_path(store, path, kClaimMaxBytes);
        const auto text = co_await std::move(reading);
        if (text) {
            co_return Overlap{space.empty() ? std::string("the bucket's root") : fmt::format("the prefix {}", space),
                              claim_text(*text)};
        }
    }
    co_return std::nullopt;
}

// A claim of a key space inside this store's: a catalogue at a deeper prefix, or a local
// store directory inside this one.
runtime::Task<std::optional<Overlap>> enclosed_claim(const core::blob::BlobStore& store) {
    if (store.is_local) {
        const auto own = store.local_file(store_claim_key);
        if (!own) co_return std::nullopt;
        auto look = [root = own->parent_path()]() -> std::optional<Overlap> {
            namespace fs = std::filesystem;
            std::error_code ec;
            fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const auto& path = it->path();
                // Depth 0 is the root's direct content, where this store's own claim lies; the
                // same file name one directory further down belongs to another store.
                if (it.depth() == 0 || path.filename() != std::filesystem::path(store_claim_key) ||
                    !it->is_regular_file(ec)) {
                    continue;
                }
                return Overlap{fmt::format("the local store directory {}", path.parent_path().string()), claim_in_file(path)};
            }
            return std::nullopt;
        };
        co_return co_await runtime::blocking(std::move(look));
    }
    // The listing holds a permit until it ends: the claim found is read after it.
    std::optional<std::pair<std::string, std::string>> found;  // key, space
    {
        core::blob::ObjectListing listing = store.list_prefix("");
        while (auto item = co_await listing.next()) {
            // One nested space is enough to refuse the store, so the listing stops at the first.
            if (auto space = nested_claim_space(item->location)) {
                found.emplace(item->location, std::move(*space));
                break;
            }
        }
    }
    if (!found) co_return std::nullopt;
    Overlap overlap;
    // Listed keys are relative to the store's prefix. With prefix "x" and key
    // "books/folioark-catalogue" the operator reads "the prefix x/books", the full path in the
    // bucket.
    overlap.where = store.prefix.empty() ? fmt::format("the prefix {}", found->second)
                                         : fmt::format("the prefix {}/{}", store.prefix, found->second);
    // Tells a finished claim, whose content has to be read, from a candidate, whose key already
    // ends in its catalogue's name: "books/folioark-catalogue.claiming/3fa9" gives "3fa9".
    if (found->first.ends_with(store_claim_key)) {
        auto reading = core::blob::read_mark(store, found->first, kClaimMaxBytes);
        std::string text = co_await std::move(reading);
        overlap.catalogue = claim_text(std::move(text));
    } else {
        overlap.catalogue = found->first.substr(found->first.rfind('/') + 1);
    }
    co_return overlap;
}

// Builds the exception and leaves the throw to the caller. `inside` is true when this store lies
// in the other's space, false when it holds the other's.
StoreClaimRefused overlap_refusal(const std::string& store_name, const std::string& ours, const Overlap& other,
                                  bool inside) {
    return StoreClaimRefused(fmt::format(
        "{} {} {}, which belongs to catalogue {}; this catalogue is {}. A catalogue whose key space holds another's "
        "takes the other's objects for its own orphans and deletes them, so nothing was changed. Give each catalogue a "
        "key space of its own that neither holds nor lies inside the other's: another bucket, or prefixes side by side "
        "(e.g. STORAGE_PREFIX=catalogue-a and STORAGE_PREFIX=catalogue-b, not the bucket's root and "
        "STORAGE_PREFIX=books), or local store directories neither of which is inside the other",
        store_name, inside ? "lies inside the key space of" : "holds the key space of", other.where, other.catalogue,
        ours));
}

// Looks outward first, which takes one look per ancestor; the inward search may have to go through
// the whole store.
runtime::Task<void> refuse_overlaps(const core::blob::BlobStore& store, const std::string& store_name,
                                    const std::string& ours) {
    if (auto around = co_await enclosing_claim(store)) throw overlap_refusal(store_name, ours, *around, true);
    if (auto inside = co_await enclosed_claim(store)) throw overlap_refusal(store_name, ours, *inside, false);
}

// A pause of 50 ms to half a second, longer each round: contenders that met drift apart.
std::chrono::milliseconds round_pause(int round) {
    const auto bytes = crypto::random_bytes(2);
    // Two random bytes reduced to 0 to 449, so the first round waits 50 to 499 ms and the sixth
    // 300 to 2994 ms.
    const int jitter = (static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1])) % 450;
    return std::chrono::milliseconds((50 + jitter) * (round + 1));
}

}  // namespace

runtime::Task<std::string> claim_unclaimed_store(const core::blob::BlobStore& store, const std::string& catalogue_id) {
    // Each contender says it is claiming under a key of its own, then looks for the others. Of
    // two that meet, at least the later one sees the earlier, whose candidate was stored before
    // its own look: one that finds itself alone is the only one. Those that met step back and
    // try again after a pause. A store that honours If-None-Match closes the rest of the window
    // at the claim's own write; a read-back follows either way.
    const std::string mine = fmt::format("{}{}", claim_candidates_prefix, catalogue_id);
    for (int round = 0; round < kClaimRounds; ++round) {
        // The mark must be stored before the listing below. If a contender listed first, two could
        // each miss the other and both go on to write.
        auto marking = core::blob::put_mark(store, mine, catalogue_id + "\n");
        co_await std::move(marking);
        bool alone = true;
        {
            const auto stale = std::chrono::system_clock::now() - kStaleCandidate;
            core::blob::ObjectListing listing = store.list_prefix(std::string(claim_candidates_prefix));
            while (auto item = co_await listing.next()) {
                // This catalogue's own key is skipped, so a mark left by its earlier start does
                // not block it.
                if (item->location != mine && item->last_modified > stale) alone = false;
            }
        }
        std::optional<std::string> claimed;
        if (alone) {
            // Being alone does not mean the store is still free: another contender may have
            // written its claim and removed its candidate before this mark was stored.
            claimed = co_await read_store_claim(store);
            if (!claimed) {
                auto claiming = core::blob::put_mark_if_absent(store, std::string(store_claim_key), catalogue_id + "\n");
                co_await std::move(claiming);
                // The stored claim decides, not the outcome of the write: if another's claim got
                // there first, that name is read here and returned.
                claimed = co_await read_store_claim(store);
            }
        }
        try {
            // Removed before the pause, so that a contender trying meanwhile can find itself
            // alone. A failure is only logged, as the mark stops counting once it is ten minutes
            // old.
            co_await store.delete_if_exists(mine);
        } catch (const core::ApiError& e) {
            log::warn(kTarget, "Could not remove this catalogue's claiming mark; the next claim passes over it",
                      {{"key", mine}, {"error", e.text()}});
        }
        // Covers the round in which others were seen: one of them may have finished its claim
        // since, and then there is nothing left to try for.
        if (!claimed) claimed = co_await read_store_claim(store);
        if (claimed) {
            if (*claimed == catalogue_id) log::info(kTarget, "Claimed the store for this catalogue", {{"catalogue", catalogue_id}});
            co_return *claimed;
        }
        log::info(kTarget, "Another catalogue is claiming the store at the same time; trying again",
                  {{"round", round + 1}});
        co_await runtime::sleep_for(round_pause(round));
    }
    throw core::ApiError::storage(fmt::format("Could not claim the store: other catalogues were claiming it at the same "
                                              "time in each of {} rounds",
                                              kClaimRounds))
        .with_storage_fault(core::StorageFault::Busy);
}

runtime::Task<std::string> claim_store(const core::db::Database& db, const core::blob::BlobStore& store,
                                       std::string store_name, std::string catalogue_path) {
    const auto ours = co_await db.read([](core::db::Connection& c) { return core::repository::catalogue::catalogue_id(c); });
    if (!ours) throw core::ApiError::internal("The catalogue has no name: its migrations have not been applied");
    auto claimed = co_await read_store_claim(store);
    // Checked for an existing claim of this catalogue too, as another may have settled around or
    // inside the store since. A store claimed by another catalogue skips the search, being refused
    // below anyway.
    if (!claimed || *claimed == *ours) co_await refuse_overlaps(store, store_name, *ours);
    // May return another catalogue's name when that one won the rounds; the comparison below then
    // refuses the start.
    if (!claimed) claimed = co_await claim_unclaimed_store(store, *ours);
    if (*claimed == *ours) co_return *ours;
    throw StoreClaimRefused(fmt::format(
        "{} belongs to catalogue {}, and this catalogue ({}) is {}. Two catalogues on one store overwrite each "
        "other's books, so nothing was changed. Give this catalogue a store of its own (another bucket or prefix, or "
        "another local store directory), or start with the data directory of catalogue {}. A catalogue restored from "
        "its own backup keeps its name: restore it with `folioark db restore`",
        store_name, *claimed, catalogue_path, *ours, *claimed));
}

runtime::Task<void> confirm_store_claim(const core::db::Database& db, const core::blob::BlobStore& store) {
    const auto ours = co_await db.read([](core::db::Connection& c) { return core::repository::catalogue::catalogue_id(c); });
    if (!ours) throw core::ApiError::internal("The catalogue has no name: its migrations have not been applied");
    const auto claimed = co_await read_store_claim(store);
    // Both sides are optional and `ours` is set by now, so a store without a claim differs as well
    // and is refused. Nothing is claimed here, unlike in claim_store.
    if (claimed != ours) {
        throw StoreClaimRefused(fmt::format("The store's claim names {}, not this catalogue ({}): nothing of it is "
                                            "collected",
                                            claimed ? *claimed : std::string("no catalogue"), *ours));
    }
    if (auto around = co_await enclosing_claim(store)) {
        throw StoreClaimRefused(fmt::format("The store lies inside the key space of {}, which belongs to catalogue {}: "
                                            "nothing of it is collected",
                                            around->where, around->catalogue));
    }
}

}  // namespace folioark::service::libraries
