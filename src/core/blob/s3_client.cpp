#include "core/blob/s3_client.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sigv4/sigv4.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace folioark::core::blob {
namespace {

using http_client::HttpClient;
using http_client::HttpError;
using http_client::Request;
using http_client::Response;

constexpr std::size_t kDeleteBatch = 1000;
constexpr std::string_view kS3Target = "folioark_core::blob";
// The most of an error answer's body kept: S3 error documents are a few hundred bytes.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

std::string hex_sha256(std::string_view data) { return crypto::to_hex(crypto::sha256(data)); }

std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::chrono::system_clock::time_point from_tm(std::tm& tm, long nanos = 0) {
    return std::chrono::system_clock::from_time_t(timegm(&tm)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

// 2009-10-12T17:50:30.000Z
std::chrono::system_clock::time_point parse_iso8601(const std::string& text) {
    std::tm tm{};
    double seconds = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &seconds) != 6) {
        return {};
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_sec = static_cast<int>(seconds);
    return from_tm(tm, static_cast<long>((seconds - tm.tm_sec) * 1e9 + 0.5));
}

// Wed, 01 Jan 2025 00:00:00 GMT
std::chrono::system_clock::time_point parse_http_date(const std::string& text) {
    std::tm tm{};
    if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return {};
    return from_tm(tm);
}

struct S3ErrorBody {
    std::string code;
    std::string message;
};

// An <Error> document, which S3 sends with failures and, for CopyObject and
// CompleteMultipartUpload, sometimes with status 200 (and some compatible stores with any
// request).
std::optional<S3ErrorBody> parse_error_body(const std::string& body) {
    if (body.find("<Error") == std::string::npos) return std::nullopt;
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
    auto error = doc.child("Error");
    if (!error) return std::nullopt;
    return S3ErrorBody{error.child_value("Code"), error.child_value("Message")};
}

// What an S3 error code says went wrong, whatever the status it came with. Retried: -1 as often
// as the policy allows, 0 never, else at most that many times.
struct CodeKind {
    std::string_view code;
    StorageFault fault;
    int retries;
};

constexpr CodeKind kCodeKinds[] = {
    {"SlowDown", StorageFault::Throttled, -1},
    {"Throttling", StorageFault::Throttled, -1},
    {"ThrottlingException", StorageFault::Throttled, -1},
    {"RequestLimitExceeded", StorageFault::Throttled, -1},
    {"TooManyRequests", StorageFault::Throttled, -1},
    {"ServiceUnavailable", StorageFault::Throttled, -1},
    {"InternalError", StorageFault::Failed, -1},
    {"RequestTimeout", StorageFault::TimedOut, -1},
    // The store's clock and ours differ by more than it allows: a request signed anew may
    // still pass when the two lie near the limit, one more never helps.
    {"RequestTimeTooSkewed", StorageFault::ClockSkew, 1},
    {"NoSuchBucket", StorageFault::NoBucket, 0},
    {"InvalidAccessKeyId", StorageFault::Credentials, 0},
    {"SignatureDoesNotMatch", StorageFault::Credentials, 0},
    {"InvalidToken", StorageFault::Credentials, 0},
    {"ExpiredToken", StorageFault::Credentials, 0},
    {"AccessDenied", StorageFault::Refused, 0},
    {"AllAccessDisabled", StorageFault::Refused, 0},
    {"AccountProblem", StorageFault::Refused, 0},
    {"EntityTooLarge", StorageFault::TooLarge, 0},
    {"BadDigest", StorageFault::Corrupted, 0},
    {"InvalidDigest", StorageFault::Corrupted, 0},
    {"XAmzContentSHA256Mismatch", StorageFault::Corrupted, 0},
};

const CodeKind* code_kind(std::string_view code) {
    for (const auto& k : kCodeKinds) {
        if (k.code == code) return &k;
    }
    return nullptr;
}

std::string base64_md5(std::string_view data) { return crypto::base64_encode(crypto::md5(data)); }

// This machine's time, for a log line about a store that finds it wrong.
std::string clock_now_text() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

struct Spec {
    std::string method;
    std::string path;  // decoded, below the bucket
    std::vector<sigv4::QueryParam> query{};
    sigv4::HeaderList headers{};
    std::string body{};
    std::shared_ptr<std::atomic<bool>> cancel{};
};

// The request as its failures name it: the method and key, or for a request of the bucket
// itself (a listing) what it lists, "GET books/ (listing)", never a blank key.
std::string request_name(const Spec& spec) {
    if (!spec.path.empty()) return fmt::format("{} {}", spec.method, spec.path);
    std::string prefix;
    bool uploads = false;
    for (const auto& [name, value] : spec.query) {
        if (name == "prefix" && value) prefix = *value;
        if (name == "uploads") uploads = true;
    }
    const std::string listed = prefix.empty() ? std::string("the bucket's root") : prefix;
    return fmt::format("{} {} ({})", spec.method, listed, uploads ? "listing of incomplete uploads" : "listing");
}

ObjectMetadata metadata_from_headers(const std::string& location, const http_client::Headers& headers) {
    auto find = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() &&
                std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == b; })) {
                return v;
            }
        }
        return std::nullopt;
    };
    ObjectMetadata m;
    m.location = location;
    if (auto v = find("content-length")) m.size = std::strtoull(v->c_str(), nullptr, 10);
    // A ranged answer gives the object's whole length after the slash.
    if (auto v = find("content-range")) {
        if (auto slash = v->rfind('/'); slash != std::string::npos && (*v)[slash + 1] != '*') {
            m.size = std::strtoull(v->c_str() + slash + 1, nullptr, 10);
        }
    }
    if (auto v = find("last-modified")) m.last_modified = parse_http_date(*v);
    m.e_tag = find("etag");
    m.version = find("x-amz-version-id");
    return m;
}

}  // namespace

struct S3Client::Impl : std::enable_shared_from_this<S3Client::Impl> {
    S3Settings settings;
    std::string scheme;
    std::string authority;
    std::string base_path;  // endpoint path without trailing "/"
    sigv4::Credentials credentials;
    sigv4::Scope scope;
    std::unique_ptr<HttpClient> http;

    explicit Impl(S3Settings s) : settings(std::move(s)) {
        const auto& endpoint = settings.endpoint;
        auto sep = endpoint.find("://");
        if (sep == std::string::npos || sep == 0) {
            throw std::invalid_argument(fmt::format("endpoint '{}' is not a URL", endpoint));
        }
        scheme = endpoint.substr(0, sep);
        auto rest = endpoint.substr(sep + 3);
        auto slash = rest.find('/');
        authority = rest.substr(0, slash);
        if (authority.empty()) throw std::invalid_argument(fmt::format("endpoint '{}' has no host", endpoint));
        base_path = slash == std::string::npos ? "" : rest.substr(slash);
        while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
        credentials = {settings.access_key, settings.secret_key, ""};
        scope = {settings.region, "s3"};
        http_client::ClientOptions options;
        // Plain HTTP only for endpoints written as http:// exactly; anything else must be TLS.
        options.allow_http = endpoint.rfind("http://", 0) == 0;
        // No request carries a redirect check: a signed request cannot be replayed elsewhere.
        options.cookies = false;
        options.user_agent = "folioark-s3";
        options.connect_timeout = settings.limits.connect;
        options.first_byte_timeout = settings.limits.first_byte;
        options.idle_timeout = settings.limits.idle;
        options.total_timeout = settings.limits.attempt;
        http = std::make_unique<HttpClient>(options);
    }

    std::string bucket_path(const std::string& path) const {
        std::string p = base_path + "/" + settings.bucket;
        if (!path.empty()) p += "/" + path;
        return p;
    }

    std::string url_for(const std::string& decoded_path, const std::string& query) const {
        std::string url = scheme + "://" + authority + sigv4::uri_encode(decoded_path, true);
        if (!query.empty()) url += "?" + query;
        return url;
    }

    Request build(const Spec& spec) const {
        std::string path = bucket_path(spec.path);
        std::string payload_hash = hex_sha256(spec.body);
        sigv4::SignableRequest signable{spec.method, authority, path, spec.query, spec.headers, payload_hash};
        signable.headers.emplace_back("x-amz-content-sha256", payload_hash);
        auto signature = sigv4::sign_headers(signable, credentials, scope, std::chrono::system_clock::now());
        Request r;
        r.method = spec.method;
        r.url = url_for(path, sigv4::canonical_query(spec.query));
        r.headers = signable.headers;
        r.headers.emplace_back("Host", authority);
        for (auto& h : signature.headers) r.headers.push_back(h);
        r.body = spec.body;
        r.cancel = spec.cancel;
        return r;
    }

    struct Failure {
        std::string text;
        bool not_found = false;
        bool retryable = false;
        StorageFault fault = StorageFault::Unknown;
        // At most this many retries when not negative, whatever the policy allows.
        int retry_limit = -1;
    };

    // The kind comes from the error's code where it names one, else from the status.
    Failure classify(const Spec& spec, long status, const std::string& body) const {
        auto error = parse_error_body(body);
        Failure f;
        std::string code = error ? error->code : "";
        f.not_found = status == 404 && (code.empty() || code == "NoSuchKey");
        if (const auto* kind = code_kind(code)) {
            f.fault = kind->fault;
            f.retryable = kind->retries != 0;
            f.retry_limit = kind->retries;
        } else if (status == 429 || status == 503) {
            f.fault = StorageFault::Throttled;
            f.retryable = true;
        } else if (status >= 500 || status < 400) {
            // A failure of the store's own, or an error document answered with a success.
            f.fault = StorageFault::Failed;
            f.retryable = status >= 500;
        } else if (status == 403) {
            f.fault = StorageFault::Refused;
        } else if (status == 413) {
            f.fault = StorageFault::TooLarge;
        } else if (!f.not_found) {
            f.fault = StorageFault::Rejected;
        }
        if (error) {
            f.text = fmt::format("{} failed: HTTP {} {}: {}", request_name(spec), status, error->code, error->message);
        } else {
            f.text = fmt::format("{} failed: HTTP {}", request_name(spec), status);
        }
        // What the kind is about, for the log.
        if (f.fault == StorageFault::NoBucket) f.text += fmt::format(" (bucket '{}')", settings.bucket);
        if (f.fault == StorageFault::TooLarge) f.text += fmt::format(" (an object of {} bytes)", spec.body.size());
        if (f.fault == StorageFault::ClockSkew) {
            f.text += fmt::format(" (this machine's clock reads {})", clock_now_text());
        }
        return f;
    }

    // Runs one request with the retry policy. `attempt` sends it and returns a failure or
    // nothing (success).
    static StorageFault transfer_fault(const HttpError& e) {
        if (e.timed_out()) return StorageFault::TimedOut;
        if (e.aborted()) return StorageFault::Unknown;
        return StorageFault::Unreachable;
    }

    template <typename Attempt>
    Task<void> with_retries(const Spec& spec, Attempt attempt) {
        const auto started = std::chrono::steady_clock::now();
        for (int retry = 0;; ++retry) {
            Failure failure;
            try {
                auto outcome = co_await attempt();
                if (!outcome) co_return;
                failure = std::move(*outcome);
            } catch (const HttpError& e) {
                if (spec.cancel && spec.cancel->load()) throw BackendError(fmt::format("{} cancelled", request_name(spec)));
                failure = {fmt::format("{} failed: {}", request_name(spec), e.what()), false, e.transient(),
                           transfer_fault(e)};
            }
            std::chrono::milliseconds backoff = std::min<std::chrono::milliseconds>(
                settings.retry.max_backoff,
                std::chrono::milliseconds(settings.retry.initial_backoff.count() << std::min(retry, 20)));
            // No retry that would begin after the operation's time limit.
            bool in_time = std::chrono::steady_clock::now() + backoff - started < settings.retry.time_limit;
            int allowed = failure.retry_limit >= 0 ? std::min(failure.retry_limit, settings.retry.max_retries)
                                                   : settings.retry.max_retries;
            if (!failure.retryable || retry >= allowed || !in_time) {
                if (failure.retryable && retry > 0) failure.text += fmt::format(" (after {} retries)", retry);
                throw BackendError(failure.text, failure.not_found).with_fault(failure.fault);
            }
            co_await runtime::sleep_for(backoff);
        }
    }

    Task<Response> execute(Spec spec) {
        Response response;
        co_await with_retries(spec, [&]() -> Task<std::optional<Failure>> {
            response = co_await http->send(build(spec));
            // An answer read whole is XML or nothing: an <Error> document fails it whatever
            // the status (a DELETE, copy or completion answered 200 with one did not happen).
            // Object bodies come through execute_stream and are never read so.
            bool ok = response.status >= 200 && response.status < 300;
            if (ok && !parse_error_body(response.body)) co_return std::nullopt;
            co_return classify(spec, response.status, response.body);
        });
        co_return response;
    }

    // The body of an error answer to a streamed request, read as any body read whole is: within
    // the attempt's time limit (and what is left of the operation's), at the body floor over
    // each stretch of the idle limit, and no more than kMaxErrorBody bytes. An answer that
    // keeps sending past any of them is classified by what came so far; the caller drops it.
    Task<std::string> read_error_body(http_client::ResponseStream& stream, const Spec& spec,
                                      std::chrono::steady_clock::time_point operation_started) const {
        using clock = std::chrono::steady_clock;
        const auto opened = clock::now();
        auto deadline = operation_started + settings.retry.time_limit;
        if (settings.limits.attempt.count() > 0) deadline = std::min(deadline, opened + settings.limits.attempt);
        const auto window = settings.limits.idle.count() > 0 ? settings.limits.idle : std::chrono::milliseconds(30000);
        auto stretch_started = opened;
        std::uint64_t stretch_bytes = 0;
        std::string body;
        std::optional<std::string> cut;
        while (!cut) {
            auto piece = co_await stream.next();
            if (!piece) break;
            const std::size_t room = kMaxErrorBody - body.size();
            body.append(*piece, 0, std::min(room, piece->size()));
            stretch_bytes += piece->size();
            const auto now = clock::now();
            if (piece->size() >= room) {
                cut = fmt::format("longer than {} bytes", kMaxErrorBody);
            } else if (now >= deadline) {
                cut = "it took longer than the time limit";
            } else if (settings.limits.min_body_rate > 0 && now - stretch_started >= window) {
                const auto ms = std::max<std::int64_t>(
                    1, std::chrono::duration_cast<std::chrono::milliseconds>(now - stretch_started).count());
                if (stretch_bytes * 1000 / static_cast<std::uint64_t>(ms) < settings.limits.min_body_rate) {
                    cut = fmt::format("it came below the floor of {} bytes/s", settings.limits.min_body_rate);
                }
                stretch_started = now;
                stretch_bytes = 0;
            }
        }
        if (cut) {
            log::warn(kS3Target, "The body of the store's error answer was not read to its end",
                      {{"method", spec.method}, {"path", spec.path}, {"status", stream.status()}, {"why", *cut}});
        }
        co_return body;
    }

    Task<http_client::ResponseStream> execute_stream(Spec spec) {
        http_client::ResponseStream stream;
        const auto started = std::chrono::steady_clock::now();
        co_await with_retries(spec, [&]() -> Task<std::optional<Failure>> {
            // A body handed on piece by piece lasts as long as its reader takes; the store's
            // share of that time is bounded by the body's floor (S3ByteSource) instead.
            auto request = build(spec);
            request.total_timeout = std::chrono::milliseconds(0);
            stream = co_await http->open(std::move(request));
            if (stream.status() >= 200 && stream.status() < 300) co_return std::nullopt;
            const long status = stream.status();
            auto body = co_await read_error_body(stream, spec, started);
            // The answer is done with, read to its end or not: dropping it ends the transfer.
            stream = http_client::ResponseStream();
            co_return classify(spec, status, body);
        });
        co_return stream;
    }
};

namespace {

// Passes the body on, held to the requested range: some S3-compatible servers answer a range
// with more than was asked (the whole object, or a 200 that ignores the range), which would
// otherwise reach the caller as the bytes of the range. An answer that ends early (a reset, or
// fewer bytes than its length) is continued with a ranged read from where it stopped, of the
// same object version, a bounded number of times.
//
// The store's pace is watched too: the time spent waiting in here for its bytes (not the time
// the reader takes between pieces) must bring at least the body floor in every stretch of the
// idle limit, and a body read whole may take no longer than the operation's limit. An answer
// that falls short ends as a time-out ("slow"), which gives its permit back.
class S3ByteSource : public ByteSource {
public:
    S3ByteSource(std::shared_ptr<S3Client::Impl> impl, http_client::ResponseStream stream, std::string path,
                 std::uint64_t position, std::uint64_t skip, std::optional<std::uint64_t> end,
                 std::optional<std::string> e_tag, bool read_whole)
        : impl_(std::move(impl)),
          stream_(std::move(stream)),
          path_(std::move(path)),
          position_(position),
          skip_(skip),
          end_(end),
          e_tag_(std::move(e_tag)),
          resumes_left_(impl_->settings.retry.max_retries),
          min_rate_(impl_->settings.limits.min_body_rate),
          window_(impl_->settings.limits.idle.count() > 0 ? impl_->settings.limits.idle : std::chrono::seconds(30)),
          store_limit_(read_whole && impl_->settings.retry.time_limit < std::chrono::hours(24 * 365)
                           ? std::optional<std::chrono::milliseconds>(impl_->settings.retry.time_limit)
                           : std::nullopt) {}

    Task<std::optional<std::string>> next() override {
        for (;;) {
            if (end_ && position_ >= *end_) co_return std::nullopt;
            std::optional<std::string> chunk;
            std::optional<std::string> cut;
            StorageFault fault = StorageFault::Unreachable;
            const auto asked = std::chrono::steady_clock::now();
            try {
                chunk = co_await stream_.next();
                if (!chunk && end_) cut = fmt::format("the reply ended {} bytes short", *end_ - position_);
            } catch (const HttpError& e) {
                if (e.aborted()) throw BackendError(fmt::format("GET {} failed while reading: {}", path_, e.what()));
                cut = e.what();
                if (e.timed_out()) fault = StorageFault::TimedOut;
            }
            if (cut) {
                // A stall is the idle limit's to end, and a cut is continued: the continuation's
                // pace is measured afresh.
                stretch_waited_ = {};
                stretch_bytes_ = 0;
                co_await resume(*cut, fault);
                continue;
            }
            if (!chunk) co_return std::nullopt;
            check_pace(std::chrono::steady_clock::now() - asked, chunk->size());
            if (skip_ > 0) {
                auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, chunk->size()));
                chunk->erase(0, drop);
                skip_ -= drop;
            }
            if (end_ && chunk->size() > *end_ - position_) chunk->resize(static_cast<std::size_t>(*end_ - position_));
            position_ += chunk->size();
            if (!chunk->empty()) co_return chunk;
        }
    }

private:
    // Counts `waited` (time spent on the store for `bytes`) and throws once the store is too slow.
    void check_pace(std::chrono::steady_clock::duration waited, std::size_t bytes) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        waited_ += waited;
        stretch_waited_ += waited;
        stretch_bytes_ += bytes;
        std::optional<std::string> slow;
        if (store_limit_ && duration_cast<milliseconds>(waited_) > *store_limit_) {
            slow = fmt::format("the body took longer than {} ms", store_limit_->count());
        } else if (min_rate_ > 0 && stretch_waited_ >= window_) {
            const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, duration_cast<milliseconds>(stretch_waited_).count()));
            const std::uint64_t rate = stretch_bytes_ * 1000 / ms;
            if (rate < min_rate_) {
                slow = fmt::format("the body came at {} bytes/s, below the floor of {} bytes/s", rate, min_rate_);
            }
            stretch_waited_ = {};
            stretch_bytes_ = 0;
        }
        if (!slow) return;
        log::error(kS3Target, "The store's answer came too slowly; it was ended",
                   {{"path", path_}, {"delivered_to", position_}, {"error", *slow}});
        throw BackendError(fmt::format("GET {} failed while reading: {}", path_, *slow)).with_fault(StorageFault::TimedOut);
    }

    // Opens the rest of the object from `position_`, or throws what could not be completed.
    Task<void> resume(std::string why, StorageFault fault) {
        if (!end_ || resumes_left_ <= 0) {
            log::error(kS3Target, "Download from the store could not be completed",
                       {{"path", path_}, {"delivered_to", position_}, {"error", why}});
            throw BackendError(fmt::format("GET {} failed while reading: {}", path_, why)).with_fault(fault);
        }
        --resumes_left_;
        log::warn(kS3Target, "The store's answer ended early; continuing with a ranged read",
                  {{"path", path_}, {"at", position_}, {"error", why}});
        Spec spec{"GET", path_};
        spec.headers.emplace_back("Range", fmt::format("bytes={}-{}", position_, *end_ - 1));
        // Bytes of another version of the object must not be spliced onto these.
        if (e_tag_) spec.headers.emplace_back("If-Match", *e_tag_);
        http_client::ResponseStream stream;
        try {
            stream = co_await impl_->execute_stream(std::move(spec));
        } catch (const BackendError& e) {
            log::error(kS3Target, "Download from the store could not be completed",
                       {{"path", path_}, {"delivered_to", position_}, {"error", e.what()}});
            throw;
        }
        // A store may ignore If-Match and answer with whatever the key holds now: the
        // continuation is used only when it is the same object as the first answer.
        const auto continued = metadata_from_headers(path_, stream.headers());
        if (e_tag_ && continued.e_tag != e_tag_) {
            log::error(kS3Target, "The object changed while it was read; the read was ended",
                       {{"path", path_}, {"delivered_to", position_}, {"e_tag", *e_tag_},
                        {"continued_e_tag", continued.e_tag.value_or("(none)")}});
            throw BackendError(fmt::format("GET {}: the object changed while it was read (entity tag {}, then {})", path_,
                                           *e_tag_, continued.e_tag.value_or("none")))
                .with_fault(StorageFault::Failed);
        }
        if (total_ && stream.status() == 206 && continued.size != *total_) {
            throw BackendError(fmt::format("GET {}: the object changed while it was read ({} bytes, then {})", path_,
                                           *total_, continued.size))
                .with_fault(StorageFault::Failed);
        }
        std::uint64_t body_start = 0;
        if (auto cr = stream.header("content-range"); cr && stream.status() == 206) {
            unsigned long long first = 0;
            if (std::sscanf(cr->c_str(), "bytes %llu-", &first) == 1) body_start = first;
        }
        if (body_start > position_) {
            throw BackendError(fmt::format("GET {}: the continued reply starts at byte {}, after the requested {}", path_,
                                           body_start, position_))
                .with_fault(StorageFault::Failed);
        }
        skip_ = position_ - body_start;
        stream_ = std::move(stream);
    }

    std::shared_ptr<S3Client::Impl> impl_;
    http_client::ResponseStream stream_;
    std::string path_;
    // Offset in the object of the next byte handed out, and the end (exclusive) when known.
    std::uint64_t position_;
    std::uint64_t skip_;
    std::optional<std::uint64_t> end_;
    std::optional<std::string> e_tag_;
    int resumes_left_;
    // The whole object's length the first answer gave, when it gave one.
    std::optional<std::uint64_t> total_;
    std::uint64_t min_rate_;
    std::chrono::milliseconds window_;
    std::optional<std::chrono::milliseconds> store_limit_;
    std::chrono::steady_clock::duration waited_{};
    std::chrono::steady_clock::duration stretch_waited_{};
    std::uint64_t stretch_bytes_ = 0;

public:
    void set_total(std::uint64_t total) { total_ = total; }
};

// The pages of one listing. A listing ends only where the store says its last page is: a
// page that repeats a continuation token already followed, a listing past the page bound, a
// page marked truncated without a token, or a reply that is no listing fails it, so that a
// store answering in a loop can never keep its consumer (a scan, the orphan collection)
// running for ever, and a cut-off listing never passes for a whole one.
class S3ListSource : public ListSource {
public:
    S3ListSource(std::shared_ptr<S3Client::Impl> impl, std::string path)
        : impl_(std::move(impl)), path_(std::move(path)) {}

    Task<std::optional<ObjectMetadata>> next() override {
        while (pending_.empty() && !done_) co_await fetch_page();
        if (pending_.empty()) co_return std::nullopt;
        auto item = std::move(pending_.front());
        pending_.pop_front();
        co_return item;
    }

private:
    [[noreturn]] void fail(std::string text) {
        done_ = true;
        pending_.clear();
        log::error(kS3Target, "The store's listing cannot be followed to its end", {{"path", path_}, {"error", text}});
        throw BackendError(fmt::format("listing {}: {}", path_, text)).with_fault(StorageFault::Failed);
    }

    Task<void> fetch_page() {
        if (pages_ >= impl_->settings.max_list_pages) {
            fail(fmt::format("the store sent more than {} pages without an end", impl_->settings.max_list_pages));
        }
        ++pages_;
        Spec spec{"GET", "", {{"list-type", "2"}}};
        spec.query.emplace_back("prefix", path_.empty() ? "" : path_ + "/");
        if (token_) spec.query.emplace_back("continuation-token", *token_);
        Response response;
        try {
            response = co_await impl_->execute(spec);
        } catch (...) {
            // A page that fails after its retries ends the listing with that failure.
            done_ = true;
            throw;
        }
        pugi::xml_document doc;
        if (!doc.load_buffer(response.body.data(), response.body.size())) fail("unreadable reply");
        auto result = doc.child("ListBucketResult");
        if (!result) fail("the reply is no listing");
        for (auto c : result.children("Contents")) {
            ObjectMetadata m;
            m.location = c.child_value("Key");
            m.size = std::strtoull(c.child_value("Size"), nullptr, 10);
            m.last_modified = parse_iso8601(c.child_value("LastModified"));
            if (auto etag = std::string(c.child_value("ETag")); !etag.empty()) m.e_tag = etag;
            pending_.push_back(std::move(m));
        }
        std::string truncated = result.child_value("IsTruncated");
        std::string next = result.child_value("NextContinuationToken");
        if (truncated != "true") {
            done_ = true;
            co_return;
        }
        if (next.empty()) fail("a page is marked truncated but carries no continuation token");
        // The tokens are kept as long as the listing runs, which the page bound limits.
        if (!seen_.insert(next).second) fail(fmt::format("the store repeated the continuation token '{}'", next));
        token_ = std::move(next);
    }

    std::shared_ptr<S3Client::Impl> impl_;
    std::string path_;
    std::optional<std::string> token_;
    std::unordered_set<std::string> seen_;
    std::uint64_t pages_ = 0;
    std::deque<ObjectMetadata> pending_;
    bool done_ = false;
};

class S3Multipart : public MultipartUpload {
public:
    S3Multipart(std::shared_ptr<S3Client::Impl> impl, std::string path, std::string upload_id)
        : impl_(std::move(impl)), path_(std::move(path)), upload_id_(std::move(upload_id)) {}

    Task<void> upload_part(int number, std::string data, std::shared_ptr<std::atomic<bool>> cancel) override {
        Spec spec{"PUT", path_, {{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}}};
        // The store checks each part against its digest, whatever its entity tags are.
        spec.headers.emplace_back("Content-MD5", base64_md5(data));
        spec.body = std::move(data);
        spec.cancel = std::move(cancel);
        auto response = co_await impl_->execute(std::move(spec));
        auto etag = response.header("etag");
        if (!etag) {
            throw BackendError(fmt::format("part {} of {}: no ETag in the reply", number, path_)).with_fault(StorageFault::Failed);
        }
        std::lock_guard g(mutex_);
        etags_[number] = *etag;
    }

    Task<std::optional<std::string>> complete() override {
        std::string body = "<CompleteMultipartUpload>";
        {
            std::lock_guard g(mutex_);
            for (const auto& [n, etag] : etags_) {
                body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, xml_escape(etag));
            }
        }
        body += "</CompleteMultipartUpload>";
        Spec spec{"POST", path_, {{"uploadId", upload_id_}}, {{"Content-Type", "application/xml"}}, body};
        auto response = co_await impl_->execute(std::move(spec));
        pugi::xml_document doc;
        doc.load_buffer(response.body.data(), response.body.size());
        std::string etag = doc.child("CompleteMultipartUploadResult").child_value("ETag");
        if (!etag.empty()) co_return etag;
        co_return response.header("etag");
    }

    Task<void> abort() override {
        Spec spec{"DELETE", path_, {{"uploadId", upload_id_}}};
        co_await impl_->execute(std::move(spec));
    }

private:
    std::shared_ptr<S3Client::Impl> impl_;
    std::string path_;
    std::string upload_id_;
    std::mutex mutex_;
    std::map<int, std::string> etags_;
};

}  // namespace

S3Client::S3Client(S3Settings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}
S3Client::~S3Client() = default;

namespace {

// What a put's answer says of the object written.
ObjectMetadata written(const std::string& path, std::uint64_t size, const Response& response) {
    ObjectMetadata m;
    m.location = path;
    m.size = size;
    m.last_modified = std::chrono::system_clock::now();
    m.e_tag = response.header("etag");
    m.version = response.header("x-amz-version-id");
    return m;
}

}  // namespace

Task<ObjectMetadata> S3Client::put(std::string path, std::string data, std::optional<std::string> content_type) {
    Spec spec{"PUT", path};
    if (content_type) spec.headers.emplace_back("Content-Type", *content_type);
    // The store checks the body against its digest: its entity tag need not be the body's MD5
    // (encrypted objects, other stores), so the check after the write cannot stand in for it.
    spec.headers.emplace_back("Content-MD5", base64_md5(data));
    std::uint64_t size = data.size();
    spec.body = std::move(data);
    auto response = co_await impl_->execute(std::move(spec));
    co_return written(path, size, response);
}

Task<std::optional<ObjectMetadata>> S3Client::put_if_absent(std::string path, std::string data,
                                                             std::optional<std::string> content_type) {
    Spec spec{"PUT", path};
    if (content_type) spec.headers.emplace_back("Content-Type", *content_type);
    spec.headers.emplace_back("Content-MD5", base64_md5(data));
    spec.headers.emplace_back("If-None-Match", "*");
    const std::uint64_t size = data.size();
    spec.body = std::move(data);
    Response response;
    bool taken = false;
    co_await impl_->with_retries(spec, [&]() -> Task<std::optional<Impl::Failure>> {
        response = co_await impl_->http->send(impl_->build(spec));
        // 412: something is stored there (a retry of our own write that was answered too late
        // lands here as well; the caller reads back what is there).
        if (response.status == 412) {
            taken = true;
            co_return std::nullopt;
        }
        const bool ok = response.status >= 200 && response.status < 300;
        if (ok && !parse_error_body(response.body)) co_return std::nullopt;
        auto failure = impl_->classify(spec, response.status, response.body);
        // Two conditional writes of one key at once: the store asks for the loser's again.
        if (response.status == 409) failure.retryable = true;
        co_return failure;
    });
    if (taken) co_return std::nullopt;
    co_return written(path, size, response);
}

Task<std::shared_ptr<MultipartUpload>> S3Client::start_multipart(std::string path, std::optional<std::string> content_type) {
    Spec spec{"POST", path, {{"uploads", std::nullopt}}};
    if (content_type) spec.headers.emplace_back("Content-Type", *content_type);
    auto response = co_await impl_->execute(std::move(spec));
    pugi::xml_document doc;
    doc.load_buffer(response.body.data(), response.body.size());
    std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
    if (id.empty()) {
        throw BackendError(fmt::format("starting the upload of {}: no UploadId in the reply", path)).with_fault(StorageFault::Failed);
    }
    co_return std::make_shared<S3Multipart>(impl_, path, id);
}

Task<void> S3Client::copy(std::string from, std::string to) {
    Spec spec{"PUT", to};
    spec.headers.emplace_back("x-amz-copy-source", sigv4::uri_encode("/" + impl_->settings.bucket + "/" + from, true));
    try {
        co_await impl_->execute(std::move(spec));
    } catch (const BackendError& e) {
        // The missing object of a copy is its source.
        throw BackendError(e.what(), e.not_found()).with_fault(e.fault());
    }
}

std::unique_ptr<ListSource> S3Client::list(std::string path) {
    return std::make_unique<S3ListSource>(impl_, std::move(path));
}

Task<ObjectMetadata> S3Client::head(std::string path) {
    // Named, not a braced temporary: g++ 12 destroys such temporaries of a co_await twice.
    Spec spec{"HEAD", path};
    auto response = co_await impl_->execute(std::move(spec));
    co_return metadata_from_headers(path, response.headers);
}

Task<BackendRead> S3Client::get(std::string path, ReadOptions options) {
    Spec spec{"GET", path};
    if (options.range) {
        spec.headers.emplace_back("Range", fmt::format("bytes={}-{}", options.range->start, options.range->end - 1));
    }
    auto stream = co_await impl_->execute_stream(std::move(spec));
    std::uint64_t skip = 0;
    std::uint64_t position = 0;
    std::optional<std::uint64_t> end;
    if (options.range) {
        // Where the body really begins: the start of its Content-Range, or 0 for a 200.
        std::uint64_t body_start = 0;
        if (auto cr = stream.header("content-range"); cr && stream.status() == 206) {
            unsigned long long first = 0;
            if (std::sscanf(cr->c_str(), "bytes %llu-", &first) == 1) body_start = first;
        }
        if (body_start > options.range->start) {
            throw BackendError(fmt::format("GET {}: the reply starts at byte {}, after the requested {}", path,
                                           body_start, options.range->start));
        }
        skip = options.range->start - body_start;
        position = options.range->start;
        end = options.range->end;
    } else if (auto length = stream.header("content-length")) {
        end = std::strtoull(length->c_str(), nullptr, 10);
    }
    BackendRead read;
    read.metadata = metadata_from_headers(path, stream.headers());
    auto e_tag = read.metadata.e_tag;
    auto body = std::make_unique<S3ByteSource>(impl_, std::move(stream), path, position, skip, end, std::move(e_tag),
                                               options.read_whole);
    if (read.metadata.size > 0) body->set_total(read.metadata.size);
    read.body = std::move(body);
    co_return read;
}

Task<void> S3Client::remove(std::string path) {
    Spec spec{"DELETE", path};
    co_await impl_->execute(std::move(spec));
}

Task<DeleteResults> S3Client::remove_many(std::vector<std::string> paths) {
    DeleteResults results(paths.size());
    for (std::size_t begin = 0; begin < paths.size(); begin += kDeleteBatch) {
        std::size_t end = std::min(paths.size(), begin + kDeleteBatch);
        std::string body = "<Delete><Quiet>false</Quiet>";
        for (std::size_t i = begin; i < end; ++i) body += "<Object><Key>" + xml_escape(paths[i]) + "</Key></Object>";
        body += "</Delete>";
        Spec spec{"POST", "", {{"delete", std::nullopt}}};
        spec.headers = {{"Content-Type", "application/xml"}, {"Content-MD5", base64_md5(body)}};
        spec.body = body;
        Response response;
        try {
            response = co_await impl_->execute(std::move(spec));
        } catch (const BackendError& e) {
            for (std::size_t i = begin; i < end; ++i) results[i] = e;
            continue;
        }
        pugi::xml_document doc;
        doc.load_buffer(response.body.data(), response.body.size());
        std::unordered_map<std::string, std::optional<BackendError>> by_key;
        auto result = doc.child("DeleteResult");
        for (auto d : result.children("Deleted")) by_key.emplace(d.child_value("Key"), std::nullopt);
        for (auto e : result.children("Error")) {
            std::string code = e.child_value("Code");
            const bool missing = code == "NoSuchKey";
            const auto* kind = code_kind(code);
            by_key.insert_or_assign(
                e.child_value("Key"),
                BackendError(fmt::format("delete {}: {}: {}", e.child_value("Key"), code, e.child_value("Message")), missing)
                    .with_fault(missing ? StorageFault::Unknown : kind ? kind->fault : StorageFault::Failed));
        }
        for (std::size_t i = begin; i < end; ++i) {
            auto it = by_key.find(paths[i]);
            results[i] = it == by_key.end() ? std::optional<BackendError>(
                                                  BackendError(fmt::format("delete {}: no result in the reply", paths[i]))
                                                      .with_fault(StorageFault::Failed))
                                            : it->second;
        }
    }
    co_return results;
}

Task<std::optional<std::vector<IncompleteUpload>>> S3Client::list_uploads(std::string path, std::size_t limit) {
    std::vector<IncompleteUpload> uploads;
    // The markers already followed, as "key\nupload id": a store that repeats one would page
    // for ever.
    std::unordered_set<std::string> seen;
    std::optional<std::pair<std::string, std::string>> marker;
    for (std::uint64_t page = 0;; ++page) {
        if (page >= impl_->settings.max_list_pages) {
            throw BackendError(fmt::format("listing the uploads of {}: the store sent more than {} pages without an end",
                                           path, impl_->settings.max_list_pages))
                .with_fault(StorageFault::Failed);
        }
        Spec spec{"GET", "", {{"uploads", std::nullopt}}};
        spec.query.emplace_back("prefix", path.empty() ? "" : path + "/");
        if (marker) {
            spec.query.emplace_back("key-marker", marker->first);
            spec.query.emplace_back("upload-id-marker", marker->second);
        }
        Response response;
        bool unsupported = false;
        co_await impl_->with_retries(spec, [&]() -> Task<std::optional<Impl::Failure>> {
            response = co_await impl_->http->send(impl_->build(spec));
            if (response.status >= 200 && response.status < 300) co_return std::nullopt;
            auto failure = impl_->classify(spec, response.status, response.body);
            // A store without the request answers "not implemented" at once, every time.
            const auto error = parse_error_body(response.body);
            if (response.status == 501 || (error && error->code == "NotImplemented")) {
                unsupported = true;
                co_return std::nullopt;
            }
            co_return failure;
        });
        if (unsupported) co_return std::nullopt;
        pugi::xml_document doc;
        doc.load_buffer(response.body.data(), response.body.size());
        auto result = doc.child("ListMultipartUploadsResult");
        // A store that does not know the request may answer it as a plain listing.
        if (!result) {
            if (page == 0) co_return std::nullopt;
            throw BackendError(fmt::format("listing the uploads of {}: a later page is no listing", path))
                .with_fault(StorageFault::Failed);
        }
        for (auto u : result.children("Upload")) {
            if (uploads.size() >= limit) co_return uploads;
            IncompleteUpload upload;
            upload.location = u.child_value("Key");
            upload.upload_id = u.child_value("UploadId");
            upload.initiated = parse_iso8601(u.child_value("Initiated"));
            if (upload.location.empty() || upload.upload_id.empty()) continue;
            uploads.push_back(std::move(upload));
        }
        if (std::string(result.child_value("IsTruncated")) != "true") co_return uploads;
        std::pair<std::string, std::string> next{result.child_value("NextKeyMarker"), result.child_value("NextUploadIdMarker")};
        if (next.first.empty()) {
            throw BackendError(fmt::format("listing the uploads of {}: a page is marked truncated but names no next key", path))
                .with_fault(StorageFault::Failed);
        }
        if (!seen.insert(next.first + "\n" + next.second).second) {
            throw BackendError(fmt::format("listing the uploads of {}: the store repeated the marker '{}'", path, next.first))
                .with_fault(StorageFault::Failed);
        }
        marker = std::move(next);
    }
}

Task<void> S3Client::abort_upload(std::string path, std::string upload_id) {
    Spec spec{"DELETE", path, {{"uploadId", upload_id}}};
    co_await impl_->with_retries(spec, [&]() -> Task<std::optional<Impl::Failure>> {
        auto response = co_await impl_->http->send(impl_->build(spec));
        // "NoSuchUpload": completed or aborted meanwhile; either way its parts are gone.
        const bool ok = response.status >= 200 && response.status < 300 && !parse_error_body(response.body);
        if (ok || response.status == 404) co_return std::nullopt;
        co_return impl_->classify(spec, response.status, response.body);
    });
}

std::string S3Client::presign_get(const std::string& path, long expires_seconds) const {
    std::string full = impl_->bucket_path(path);
    sigv4::SignableRequest r{"GET", impl_->authority, full, {}, {}, ""};
    try {
        auto s = sigv4::presign(r, impl_->credentials, impl_->scope, std::chrono::system_clock::now(), expires_seconds);
        return impl_->url_for(full, s.query);
    } catch (const std::exception& e) {
        throw BackendError(e.what());
    }
}

}  // namespace folioark::core::blob
