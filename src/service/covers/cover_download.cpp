/*
 * Turns an address or raw bytes into a decoded cover and reports the failures it expects as
 * ApiError with a text for the caller. download_cover_with_fallback drives the rest: it consults
 * the cooldown, has download_cover_image fetch and decode, then walks the alternative addresses.
 * Each fetch reads the upload limit from the database first and passes the body to
 * decode_untrusted. The one piece of changing state shared between requests is the cooldown start:
 * a 403 from a Google host in one download stops later ones before they touch the network.
 */
#include "service/covers/cover_download.hpp"

#include "core/repository/app_settings.hpp"
#include "service/ingest/spool.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "platform/http/response.hpp"
#include "platform/log/log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>

namespace folioark::service::covers {

namespace {

namespace fetch = service::remote_fetch;
using core::ApiError;

constexpr std::string_view kCoverDownloadTarget = "folioark_api::cover_manage";
constexpr std::string_view kGoogleBooksWebHost = "books.google";
constexpr std::string_view kGoogleImageHost = "books.googleusercontent.com";
constexpr std::uint64_t kDefaultUploadMb = 100;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Unix seconds of the latest Google 403, with 0 for no cooldown. It is kept in memory, so a
// restart clears it. Relaxed ordering is enough because the number stands alone: no other data is
// published through it.
std::atomic<std::uint64_t> g_cooldown_started_at{0};

// The one client of every cover download, presenting itself as a desktop browser (some image
// hosts refuse anything else). Built on first use; concurrent first callers wait for it.
http_client::HttpClient& image_http_client() {
    static http_client::HttpClient client(fetch::client_options(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
        "Safari/537.36"));
    return client;
}

// The header as text when it is visible ASCII and tab only; otherwise the empty text.
std::string printable_content_type(const std::optional<std::string>& value) {
    // The value ends up in error texts, so one control or non-ASCII byte drops the whole header
    // rather than just that byte.
    if (!value) return {};
    for (const unsigned char c : *value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    }
    return *value;
}

// A status for which no phrase is found still gives a readable text, such as "599 <unknown status
// code>".
std::string status_text(long status) {
    const auto phrase = http::reason_phrase(static_cast<int>(status));
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not matched again. The searched text must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

std::uint64_t unix_now_secs() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void set_google_cooldown_start(std::uint64_t unix_secs) { g_cooldown_started_at.store(unix_secs, std::memory_order_relaxed); }

std::optional<std::uint64_t> google_cover_cooldown() {
    const auto start = g_cooldown_started_at.load(std::memory_order_relaxed);
    if (start == 0) return std::nullopt;
    const auto now = unix_now_secs();
    // If the clock was set back behind the start, the subtraction would wrap to a huge number and
    // end the cooldown at once; counting no time as elapsed keeps the full hour instead.
    const std::uint64_t elapsed = now > start ? now - start : 0;
    if (elapsed >= kGoogleCooldownSeconds) return std::nullopt;
    return kGoogleCooldownSeconds - elapsed;
}

ApiError google_cooldown_error(std::uint64_t seconds_left) {
    // Rounds up, so the text does not promise too short a wait: 3600 seconds give 60 minutes, 61
    // give 2 and 1 gives 1.
    const auto minutes = (seconds_left + 59) / 60;
    return ApiError::bad_request(fmt::format(
        "Google's image servers are refusing requests from this server (abuse-filter HTTP 403). Skipping Google cover "
        "downloads for the next ~{} min so the block can expire \xE2\x80\x94 pick a cover from another provider or "
        "upload one, or retry later.",
        minutes));
}

bool is_google_image_host(std::string_view url) {
    const auto host = fetch::url_host(url);
    if (!host) return false;
    // The dot in the prefix matters: "books.google.de" and "books.google.co.uk" match it, while
    // "books.googleusercontent.com" does not and needs its own comparison.
    return host->rfind(std::string(kGoogleBooksWebHost) + ".", 0) == 0 || *host == kGoogleImageHost;
}

std::vector<std::string> cover_fallback_urls(std::string_view url) {
    const auto host = fetch::url_host(url);
    // An address already on the image host stops here too, so it has no alternative to try.
    if (!host || host->rfind(std::string(kGoogleBooksWebHost) + ".", 0) != 0) return {};
    std::vector<std::string> out;
    // The host is replaced where it stands, whatever its letter case; the rest stays as it is.
    boost::urls::url on_image_host(*boost::urls::parse_absolute_uri(url));
    on_image_host.set_encoded_host(kGoogleImageHost);
    out.push_back(std::string(on_image_host.buffer()));
    if (url.find("zoom=0") != std::string_view::npos) {
        std::string zoomed(url);
        replace_all(zoomed, "zoom=0", "zoom=1");
        out.push_back(std::move(zoomed));
    }
    return out;
}

std::uint64_t upload_limit_mb(const std::optional<std::string>& setting) {
    if (!setting) return kDefaultUploadMb;
    std::string_view text = *setting;
    // One plus sign is accepted: "+25" means 25, while "++25" or " 25" fails the digit check and
    // gives the default.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return kDefaultUploadMb;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return kDefaultUploadMb;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 still fits as the largest 64-bit number, and a 6 gives the default.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultUploadMb;
        value = value * 10 + digit;
    }
    // A stored "0" is a real limit of zero, not a request for the default.
    return value;
}

ApiError upload_too_large(std::uint64_t limit_mb) {
    return ApiError::payload_too_large(service::ingest::upload_past_limit_text(limit_mb));
}

namespace {

runtime::Task<std::uint64_t> read_upload_limit_mb(const core::db::Database& db) {
    std::optional<std::string> setting;
    try {
        setting = co_await db.read([](core::db::Connection& c) {
            return core::repository::app_settings::get(c, "general", "max_file_upload_size_in_mb");
        });
    } catch (const std::exception&) {
        // An unreadable setting means the default limit.
    }
    co_return upload_limit_mb(setting);
}

std::optional<std::uint64_t> limit_bytes(std::uint64_t mb) {
    // The largest limit that fits is 17592186044415 MB; one more would wrap to 0 bytes and refuse
    // every upload, so it counts as no byte limit.
    if (mb > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::nullopt;
    return mb * kMiB;
}

}  // namespace

runtime::Task<std::optional<std::uint64_t>> max_upload_bytes(const core::db::Database& db) {
    co_return limit_bytes(co_await read_upload_limit_mb(db));
}

runtime::Task<void> check_max_upload_size(const core::db::Database& db, std::uint64_t bytes) {
    const auto mb = co_await read_upload_limit_mb(db);
    const auto limit = limit_bytes(mb);
    // The comparison is in bytes but the error names the limit in MB, which is why both forms are
    // kept.
    if (limit && bytes > *limit) throw upload_too_large(mb);
}

media::image::DecodeLimits cover_decode_limits() { return media::image::cover_limits(); }

runtime::Task<media::image::DecodedImage> decode_untrusted(std::string bytes, runtime::FileWorkFor requester) {
    // The decoder gets a span into this string, not a copy, so the string must stay in the
    // coroutine's frame, unchanged, until the awaited decode is over.
    const std::string held = std::move(bytes);
    try {
        // A large JPEG need not be decoded whole.
        co_return co_await media::image::decode_async(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(held.data()), held.size()),
            cover_decode_limits(), std::move(requester));
    } catch (const media::image::DecodeError& e) {
        throw ApiError::bad_request(fmt::format("Invalid image: {}", e.what()));
    }
}

runtime::Task<media::image::DecodedImage> decode_untrusted_file(std::filesystem::path path,
                                                                runtime::FileWorkFor requester) {
    try {
        // The await has to stand inside the try block: returning the task unawaited would let a
        // DecodeError escape the translation below.
        co_return co_await media::image::decode_file_async(std::move(path), cover_decode_limits(), std::move(requester));
    } catch (const media::image::DecodeError& e) {
        throw ApiError::bad_request(fmt::format("Invalid image: {}", e.what()));
    }
}

runtime::Task<media::image::DecodedImage> download_cover_image(const core::db::Database& db, const UrlPolicy& policy,
                                                               std::string url, runtime::FileWorkFor requester) {
    const bool google = is_google_image_host(url);
    // Read once, so the limit that stops the body is the same one the error names, even if the
    // setting changes meanwhile.
    const auto limit_mb = co_await read_upload_limit_mb(db);
    fetch::FetchOptions options;
    options.policy = policy;
    options.max_body_bytes = limit_bytes(limit_mb);
    // An error page is never shown, so none of it is read.
    options.max_error_body_bytes = 0;
    fetch::FetchResult got;
    try {
        got = co_await fetch::fetch(image_http_client(), url, std::move(options));
    } catch (const fetch::FetchError& e) {
        switch (e.kind()) {
            case fetch::FetchError::Kind::Transport:
                throw ApiError::bad_request(fmt::format("Failed to download image: {}", e.what()));
            case fetch::FetchError::Kind::Read:
                throw ApiError::bad_request(fmt::format("Failed to read image response: {}", e.what()));
            case fetch::FetchError::Kind::TooLarge: throw upload_too_large(limit_mb);
        }
        // Passes on a failure of any other kind unchanged.
        throw;
    }
    const std::string content_type = printable_content_type(got.content_type);
    if (got.status < 200 || got.status > 299) {
        // Judged by the address asked for, not by where redirects led. Other statuses start no
        // cooldown, and each further 403 restarts the hour.
        if (got.status == 403 && google) {
            set_google_cooldown_start(unix_now_secs());
            log::warn(kCoverDownloadTarget, "Google image host 403 \xE2\x80\x94 starting cover-download cooldown",
                      {{"url", url}, {"cooldown_secs", kGoogleCooldownSeconds}});
        }
        // Never the body: the address may be one the caller cannot read himself, and an
        // echoed page would turn every refusal into a read of it.
        throw ApiError::bad_request(
            fmt::format("Image host returned HTTP {} (content-type: {})", status_text(got.status), content_type));
    }
    // Taken before the body is moved away, since the error below still reports it.
    const std::size_t size = got.body.size();
    try {
        co_return co_await decode_untrusted(std::move(got.body), std::move(requester));
    } catch (const ApiError& e) {
        // Adds what the host sent to the decoder's text, so an HTML page served with status 200
        // can be recognised by its content type.
        throw ApiError::bad_request(fmt::format("{} (HTTP {}, content-type: {}, {} bytes)", e.payload(),
                                                status_text(got.status), content_type, size));
    }
}

runtime::Task<media::image::DecodedImage> download_cover_with_fallback(const core::db::Database& db,
                                                                       const UrlPolicy& policy, std::string url,
                                                                       runtime::FileWorkFor requester) {
    if (is_google_image_host(url)) {
        if (const auto left = google_cover_cooldown()) {
            log::warn(kCoverDownloadTarget, "Skipping Google cover download during abuse-block cooldown",
                      {{"url", url}, {"remaining_secs", *left}});
            throw google_cooldown_error(*left);
        }
    }
    // A co_await is not allowed inside a catch handler, so the error is kept here and the next
    // attempts run after the handler has ended.
    std::optional<ApiError> last;
    try {
        // The address and the requester are passed as copies, because the fallback attempts below
        // still need them.
        co_return co_await download_cover_image(db, policy, url, requester);
    } catch (const ApiError& e) {
        last = e;
    }
    for (const auto& fallback : cover_fallback_urls(url)) {
        // Checked before each attempt: a 403 just received, here or in another request, makes the
        // caller see the cooldown text instead of another try. All fallback addresses are on
        // Google hosts, so the check fits each of them.
        if (const auto left = google_cover_cooldown()) throw google_cooldown_error(*left);
        log::warn(kCoverDownloadTarget, "Cover download failed, trying fallback URL",
                  {{"url", url}, {"fallback", fallback}, {"error", last->payload()}});
        try {
            co_return co_await download_cover_image(db, policy, fallback, requester);
        } catch (const ApiError& e) {
            // The newest failure replaces the earlier one, which by then has been logged.
            last = e;
        }
    }
    // Always set here, since this point is reached only after the first attempt threw an ApiError.
    // With no alternative address that first error goes out as it was.
    throw *last;
}

}  // namespace folioark::service::covers
