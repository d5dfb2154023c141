#include "platform/http_client/http_client.hpp"

#include "platform/dynlib/late_library.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unordered_map>

namespace folioark::http_client {

namespace asio = boost::asio;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::string_view trim_header_line(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// libcurl and the chain it brings (GnuTLS, Kerberos, LDAP, SSH, RTMP, IDN: some 25 libraries,
// 4 MiB of mappings) are loaded on the first outbound client, not at every start: a server on
// the local store may never make an outside request. The functions used go into one table.
struct CurlLibrary {
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

struct LoadedCurl {
    CurlLibrary library{};
    std::string error;
};

LoadedCurl load_curl() {
    constexpr const char* soname = "libcurl.so.4";
    LoadedCurl out;
    dynlib::LateLibrary so(soname, "HTTP client library");
    CurlLibrary& lib = out.library;
    so.resolve(lib.easy_cleanup, "curl_easy_cleanup");
    so.resolve(lib.easy_getinfo, "curl_easy_getinfo");
    so.resolve(lib.easy_init, "curl_easy_init");
    so.resolve(lib.easy_pause, "curl_easy_pause");
    so.resolve(lib.easy_setopt, "curl_easy_setopt");
    so.resolve(lib.easy_strerror, "curl_easy_strerror");
    so.resolve(lib.global_init, "curl_global_init");
    so.resolve(lib.multi_add_handle, "curl_multi_add_handle");
    so.resolve(lib.multi_cleanup, "curl_multi_cleanup");
    so.resolve(lib.multi_info_read, "curl_multi_info_read");
    so.resolve(lib.multi_init, "curl_multi_init");
    so.resolve(lib.multi_perform, "curl_multi_perform");
    so.resolve(lib.multi_poll, "curl_multi_poll");
    so.resolve(lib.multi_remove_handle, "curl_multi_remove_handle");
    so.resolve(lib.multi_strerror, "curl_multi_strerror");
    so.resolve(lib.multi_wakeup, "curl_multi_wakeup");
    so.resolve(lib.share_cleanup, "curl_share_cleanup");
    so.resolve(lib.share_init, "curl_share_init");
    so.resolve(lib.share_setopt, "curl_share_setopt");
    so.resolve(lib.slist_append, "curl_slist_append");
    so.resolve(lib.slist_free_all, "curl_slist_free_all");
    if (out.error = so.error(); !out.error.empty()) return out;
    if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) out.error = "HTTP client library failed to start";
    return out;
}

// Loads and starts libcurl once per process; throws HttpError, on every call, when it cannot.
const CurlLibrary& curl() {
    // Never destroyed: the engine's thread may still call in while the process exits.
    static const LoadedCurl& loaded = *new LoadedCurl(load_curl());
    if (!loaded.error.empty()) throw HttpError(CURLE_FAILED_INIT, loaded.error);
    return loaded.library;
}

}  // namespace

bool HttpError::timed_out() const noexcept { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }
bool HttpError::aborted() const noexcept { return curl_code_ == CURLE_ABORTED_BY_CALLBACK; }

bool HttpError::transient() const noexcept {
    if (redirect_refused_) return false;
    switch (curl_code_) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return false;
    }
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

// Shared between a streamed transfer (client thread) and its consumer.
struct Transfer;

// The largest upload body sent without waiting for the peer's 100 Continue: curl's upload
// buffer, what one write hands to the connection.
constexpr curl_off_t kContinueAbove = 64 * 1024;

struct ResponseStream::State {
    std::mutex mutex;
    std::deque<std::string> chunks;
    std::size_t buffered = 0;
    std::size_t limit = 0;
    bool headers_ready = false;
    bool done = false;
    bool paused = false;
    std::exception_ptr error;
    long status = 0;
    Headers headers;
    std::string effective_url;
    std::function<void()> on_headers;  // resumes open()
    std::function<void()> waiter;      // resumes next()
    std::weak_ptr<HttpClient::Impl> client;
    std::weak_ptr<Transfer> transfer;
};

struct Transfer {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    Request request;
    std::size_t upload_offset = 0;
    // The redirect check refused a hop.
    bool redirect_refused = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Headers headers;
    std::string body;
    // Buffered mode: called once on the client thread with the outcome.
    std::function<void(std::exception_ptr)> finished;
    // Streamed mode.
    std::shared_ptr<ResponseStream::State> stream;
    std::exception_ptr reader_error;
    // The share (connections, cookies) its handle uses: curl frees a share only once no handle
    // uses it, and a transfer may outlive its client.
    std::shared_ptr<void> share;
    // For the first-byte and idle limits, on the client thread only.
    std::chrono::steady_clock::time_point last_activity{};
    std::chrono::steady_clock::time_point request_sent{};
    bool request_done = false;
    // The final answer's status line is in (an interim 1xx is not the answer).
    bool answered = false;
    // The client that made it (to end its transfers when it goes), and that client's limits.
    const void* owner = nullptr;
    std::chrono::milliseconds first_byte_timeout{0};
    std::chrono::milliseconds idle_timeout{0};
    // The status of the final answer's status line, as it came.
    long final_status = 0;

    ~Transfer() {
        if (header_list) curl().slist_free_all(header_list);
        if (easy) curl().easy_cleanup(easy);
    }
};

// One thread drives the transfers of every client in the process, however many clients
// there are: a client made for each request (a provider's, for one search) costs no thread of
// its own, and the threads and sockets of outward work are those of the transfers under way.
// The engine lives as long as the process; it starts with the first transfer.
struct Engine {
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::deque<std::function<void()>> commands;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    // Transfers under way with a first-byte or an idle limit.
    std::size_t limited = 0;
    std::thread::id thread_id;

    Engine() {
        multi = curl().multi_init();
        if (!multi) throw HttpError(CURLE_FAILED_INIT, "HTTP client failed to start");
        std::thread thread([this] { run(); });
        thread_id = thread.get_id();
        thread.detach();
    }

    bool on_engine_thread() const { return std::this_thread::get_id() == thread_id; }

    void post(std::function<void()> command) {
        {
            std::lock_guard g(mutex);
            commands.push_back(std::move(command));
        }
        curl().multi_wakeup(multi);
    }

    // Runs `command` on the engine's thread and waits until it has run. On that thread itself
    // it runs at the start of the next pass instead: the caller may be inside one of curl's
    // callbacks (a request body's source let go of its client), whose transfer must not be
    // removed under it.
    void run_and_wait(std::function<void()> command) {
        if (on_engine_thread()) {
            post(std::move(command));
            return;
        }
        std::mutex done_mutex;
        std::condition_variable done_signal;
        bool done = false;
        post([&] {
            command();
            std::lock_guard g(done_mutex);
            done = true;
            done_signal.notify_one();
        });
        std::unique_lock g(done_mutex);
        done_signal.wait(g, [&] { return done; });
    }

    void add(std::shared_ptr<Transfer> t) {
        if (t->first_byte_timeout.count() > 0 || t->idle_timeout.count() > 0) ++limited;
        active.emplace(t->easy, std::move(t));
    }

    void remove(Transfer& t) {
        if (t.first_byte_timeout.count() > 0 || t.idle_timeout.count() > 0) --limited;
        active.erase(t.easy);
        curl().multi_remove_handle(multi, t.easy);
    }

    // Ends every transfer of one client, as its client goes.
    void end_all_of(const void* owner) {
        std::vector<std::shared_ptr<Transfer>> ending;
        for (auto& [easy, t] : active) {
            if (t->owner == owner) ending.push_back(t);
        }
        for (auto& t : ending) {
            remove(*t);
            finish(*t, CURLE_ABORTED_BY_CALLBACK, "client shut down");
        }
    }

    [[noreturn]] void run() {
        for (;;) {
            std::deque<std::function<void()>> pending;
            {
                std::lock_guard g(mutex);
                pending.swap(commands);
            }
            for (auto& c : pending) c();
            pending.clear();
            int running = 0;
            curl().multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                CURLcode code = msg->data.result;
                auto it = active.find(easy);
                if (it == active.end()) {
                    curl().multi_remove_handle(multi, easy);
                    continue;
                }
                auto transfer = it->second;
                remove(*transfer);
                finish(*transfer, code, nullptr);
            }
            curl().multi_poll(multi, nullptr, 0, enforce_limits(), nullptr);
        }
    }

    static void touch(Transfer& t) { t.last_activity = std::chrono::steady_clock::now(); }

    // Ends the transfers whose peer has gone quiet past the first-byte or idle limit; returns
    // how long the thread may wait before the next one could expire (at most a second). curl
    // itself has neither limit: its low-speed check counts whole seconds and would take a
    // transfer held back by a slow consumer for a dead peer.
    int enforce_limits() {
        using namespace std::chrono;
        milliseconds wait{1000};
        if (limited == 0) return static_cast<int>(wait.count());
        const auto now = steady_clock::now();
        std::vector<std::pair<std::shared_ptr<Transfer>, std::string>> expired;
        for (auto& [easy, t] : active) {
            const auto first_byte = t->first_byte_timeout;
            const auto idle = t->idle_timeout;
            bool paused = false;
            if (t->stream) {
                std::lock_guard g(t->stream->mutex);
                paused = t->stream->paused;
            }
            if (paused) {
                touch(*t);
                continue;
            }
            if (idle.count() > 0) {
                auto deadline = t->last_activity + idle;
                if (now >= deadline) {
                    expired.emplace_back(t, "no data moved for " + std::to_string(idle.count()) + " ms");
                    continue;
                }
                wait = std::min(wait, duration_cast<milliseconds>(deadline - now));
            }
            if (first_byte.count() > 0 && t->request_done && !t->answered) {
                auto deadline = t->request_sent + first_byte;
                if (now >= deadline) {
                    expired.emplace_back(t, "no answer within " + std::to_string(first_byte.count()) + " ms of the request");
                    continue;
                }
                wait = std::min(wait, duration_cast<milliseconds>(deadline - now));
            }
        }
        for (auto& [t, text] : expired) {
            remove(*t);
            finish(*t, CURLE_OPERATION_TIMEDOUT, text.c_str());
        }
        return static_cast<int>(std::max<long long>(wait.count(), 1));
    }

    // The request has been handed over whole: the first-byte limit starts.
    static void mark_request_sent(Transfer& t) {
        if (t.request_done) return;
        t.request_done = true;
        t.request_sent = std::chrono::steady_clock::now();
    }

    // A peer that refuses a request may answer at once and close the connection while the
    // request's body is still on its way, or break it while the answer's body is: its status
    // line and headers are in, and they are the answer, not the broken connection (which a
    // caller would read as a peer that cannot be reached). Only an error answer stands so: a
    // success whose body was cut is no success.
    static bool is_error_answer_cut(const Transfer& t, CURLcode code) {
        switch (code) {
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_PARTIAL_FILE:
                return t.answered && t.final_status >= 400 && !t.redirect_refused;
            default:
                return false;
        }
    }

    static std::exception_ptr error_for(Transfer& t, CURLcode code, const char* override_text) {
        if (code == CURLE_OK) return nullptr;
        if (t.redirect_refused) {
            return std::make_exception_ptr(
                HttpError(CURLE_COULDNT_CONNECT, "Redirect to a private/internal address refused", true));
        }
        if (t.reader_error && code == CURLE_ABORTED_BY_CALLBACK) return t.reader_error;
        if (is_error_answer_cut(t, code)) return nullptr;
        std::string text = override_text ? override_text
                           : t.error_buffer[0] ? std::string(t.error_buffer)
                                               : std::string(curl().easy_strerror(code));
        return std::make_exception_ptr(HttpError(static_cast<int>(code), std::move(text)));
    }

    static void finish(Transfer& t, CURLcode code, const char* override_text) {
        auto error = error_for(t, code, override_text);
        if (t.finished) {
            auto f = std::move(t.finished);
            t.finished = nullptr;
            f(error);
            return;
        }
        if (!t.stream) return;
        std::function<void()> resume_open, resume_next;
        {
            std::lock_guard g(t.stream->mutex);
            auto& s = *t.stream;
            if (!s.headers_ready) {
                s.headers_ready = true;
                long status = 0;
                curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
                s.status = !error && status == 0 ? t.final_status : status;
                s.headers = t.headers;
                char* url = nullptr;
                curl().easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
                if (url) s.effective_url = url;
            }
            s.done = true;
            s.error = error;
            resume_open = std::exchange(s.on_headers, nullptr);
            resume_next = std::exchange(s.waiter, nullptr);
        }
        if (resume_open) resume_open();
        if (resume_next) resume_next();
    }

    // Commands name a transfer by a weak reference: by the time one runs, the transfer may
    // have finished and its handle's address been reused by another.
    std::shared_ptr<Transfer> find_active(const std::weak_ptr<Transfer>& weak) {
        auto t = weak.lock();
        if (!t) return nullptr;
        auto it = active.find(t->easy);
        return (it != active.end() && it->second == t) ? t : nullptr;
    }

    void cancel(const std::weak_ptr<Transfer>& weak) {
        auto transfer = find_active(weak);
        if (!transfer) return;
        remove(*transfer);
        finish(*transfer, CURLE_ABORTED_BY_CALLBACK, "transfer cancelled");
    }

    void unpause(const std::weak_ptr<Transfer>& weak) {
        if (auto transfer = find_active(weak)) curl().easy_pause(transfer->easy, CURLPAUSE_CONT);
    }

};

// Throws HttpError when the library cannot be loaded or the engine cannot start.
Engine& engine() {
    static Engine* const shared = new Engine();
    return *shared;
}

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    ClientOptions options;
    // The client's connections and cookies, owned with every transfer that uses them; the last
    // to go cleans them up.
    std::shared_ptr<void> share;
    std::once_flag started;
    // Set once the client is let go: what is still submitted then ends at once.
    std::atomic<bool> stopped{false};
    // Set once the engine is there for this client's first request.
    std::atomic<bool> sent{false};

    explicit Impl(ClientOptions opts) : options(std::move(opts)) {}

    // Clients are made at start (the sign-in provider's, the object store's) but may never
    // send: the library, the cookie share and the engine wait for the first request. Throws
    // HttpError when the library cannot be loaded.
    void ensure_started() {
        std::call_once(started, [this] {
            const CurlLibrary& lib = curl();
            engine();
            CURLSH* own = lib.share_init();
            if (!own) throw HttpError(CURLE_FAILED_INIT, "HTTP client failed to start");
            share = std::shared_ptr<void>(own, [](void* s) { curl().share_cleanup(static_cast<CURLSH*>(s)); });
            // The engine's one multi handle would keep one connection cache for every client:
            // a request to an address a user chose could then go out on a connection another
            // client opened (the object store's, say) without the address check that guards a
            // new one. Each client keeps its own connections, as its own cookies.
            lib.share_setopt(own, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            if (options.cookies) lib.share_setopt(own, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
            sent = true;
        });
    }

    // Ends the transfers of this client still under way; whoever waits on them learns that
    // the client is gone.
    void stop() {
        stopped = true;
        // A client that never sent has nothing under way (and may have no library to ask).
        if (!sent) return;
        const void* owner = this;
        engine().run_and_wait([owner] { engine().end_all_of(owner); });
    }

    // Ends the transfer, from any thread, as if it were cancelled; for the runtime to hurry a
    // wait on it at its end.
    std::function<void()> canceller(const std::weak_ptr<Transfer>& transfer) {
        return [client = weak_from_this(), transfer] {
            if (client.lock()) engine().post([transfer] { engine().cancel(transfer); });
        };
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        t->last_activity = std::chrono::steady_clock::now();
        std::string_view line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            t->headers.clear();  // a new response (after a redirect or an interim 1xx)
            long status = 0;
            if (auto space = line.find(' '); space != std::string_view::npos) {
                status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
            }
            // Until the final answer begins, the first-byte limit still runs: a 100 Continue
            // only lets the body go.
            t->final_status = status >= 200 ? status : 0;
            t->answered = status >= 200;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            t->headers.emplace_back(std::string(trim_header_line(line.substr(0, colon))),
                                    std::string(trim_header_line(line.substr(colon + 1))));
        }
        return size * count;
    }

    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        t->answered = true;
        t->last_activity = std::chrono::steady_clock::now();
        if (!t->stream) {
            t->body.append(data, n);
            return n;
        }
        std::function<void()> resume_open, resume_next;
        size_t result = n;
        {
            std::lock_guard g(t->stream->mutex);
            auto& s = *t->stream;
            if (!s.headers_ready) {
                s.headers_ready = true;
                long status = 0;
                curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
                s.status = status;
                s.headers = t->headers;
                char* url = nullptr;
                curl().easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
                if (url) s.effective_url = url;
                resume_open = std::exchange(s.on_headers, nullptr);
            }
            if (s.buffered >= s.limit && s.limit > 0) {
                // The consumer is behind: hold the transfer until it catches up. curl hands
                // this same data again once the transfer is resumed.
                s.paused = true;
                result = CURL_WRITEFUNC_PAUSE;
            } else {
                s.chunks.emplace_back(data, n);
                s.buffered += n;
                resume_next = std::exchange(s.waiter, nullptr);
            }
        }
        if (resume_open) resume_open();
        if (resume_next) resume_next();
        return result;
    }

    static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t room = size * count;
        t->last_activity = std::chrono::steady_clock::now();
        if (t->request.body_reader) {
            try {
                auto n = t->request.body_reader(buffer, room);
                if (n == 0) Engine::mark_request_sent(*t);
                return n;
            } catch (...) {
                t->reader_error = std::current_exception();
                return CURL_READFUNC_ABORT;
            }
        }
        size_t n = std::min(room, t->request.body.size() - t->upload_offset);
        std::memcpy(buffer, t->request.body.data() + t->upload_offset, n);
        t->upload_offset += n;
        if (t->upload_offset == t->request.body.size()) Engine::mark_request_sent(*t);
        return n;
    }

    static int on_seek(void* user, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->request.body.size()) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        t->upload_offset = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // Whether the transfer is on a redirect hop rather than on the request's own address.
    static bool on_redirect_hop(const Transfer& t) {
        long hops = 0;
        curl().easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &hops);
        return hops > 0;
    }

    static bool redirect_allowed(Transfer& t, const ::sockaddr& address) {
        if (!t.request.allow_redirect || !on_redirect_hop(t)) return true;
        if (t.request.allow_redirect(address)) return true;
        t.redirect_refused = true;
        return false;
    }

    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* t = static_cast<Transfer*>(user);
        if (t->request.allow_connect && !t->request.allow_connect(address->addr)) return CURL_SOCKET_BAD;
        if (!redirect_allowed(*t, address->addr)) return CURL_SOCKET_BAD;
        return ::socket(address->family, address->socktype, address->protocol);
    }

    // Runs once the hop's connection is there, new or kept from an earlier request, before
    // anything is sent on it: a kept connection never passed through on_open_socket.
    static int on_prerequest(void* user, char* primary_ip, char*, int primary_port, int) {
        auto* t = static_cast<Transfer*>(user);
        ::sockaddr_storage storage{};
        auto* v4 = reinterpret_cast<::sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<::sockaddr_in6*>(&storage);
        if (::inet_pton(AF_INET, primary_ip, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(primary_port));
        } else if (::inet_pton(AF_INET6, primary_ip, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(primary_port));
        } else {
            // An address that cannot be read cannot be cleared.
            storage.ss_family = AF_UNSPEC;
        }
        const auto& address = reinterpret_cast<const ::sockaddr&>(storage);
        if (storage.ss_family == AF_UNSPEC && t->request.allow_redirect && on_redirect_hop(*t)) {
            t->redirect_refused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        return redirect_allowed(*t, address) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(user);
        return (t->request.cancel && t->request.cancel->load()) ? 1 : 0;
    }

    // Builds the easy handle for a request. Runs on the caller's thread; nothing is shared yet.
    std::shared_ptr<Transfer> prepare(Request request) {
        ensure_started();
        auto t = std::make_shared<Transfer>();
        t->request = std::move(request);
        t->owner = this;
        t->first_byte_timeout = options.first_byte_timeout;
        t->idle_timeout = options.idle_timeout;
        auto& r = t->request;
        CURL* e = curl().easy_init();
        if (!e) throw HttpError(CURLE_FAILED_INIT, "curl_easy_init failed");
        t->easy = e;
        curl().easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
        curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.allow_http ? "http,https" : "https");
        curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, options.allow_http ? "http,https" : "https");
        curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        auto total = r.total_timeout.value_or(options.total_timeout);
        curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
            curl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
            curl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
        }
        if (r.allow_redirect) {
            curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl().easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
            curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::on_prerequest);
            curl().easy_setopt(e, CURLOPT_PREREQDATA, t.get());
        }
        curl().easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(share.get()));
        t->share = share;
        if (options.cookies) curl().easy_setopt(e, CURLOPT_COOKIEFILE, "");
        if (!options.ca_file.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
        curl().easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
        curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
        curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
        curl().easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
        if (r.allow_connect || r.allow_redirect) {
            curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
            curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
        }

        if (!r.body_reader) {
            // A redirect that keeps the method sends the body again from its start.
            curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
            curl().easy_setopt(e, CURLOPT_SEEKDATA, t.get());
        }
        bool has_body = r.body_reader || !r.body.empty();
        curl_off_t size = r.body_reader ? static_cast<curl_off_t>(r.body_size.value_or(0))
                                        : static_cast<curl_off_t>(r.body.size());
        bool has_content_type = false;
        for (const auto& [k, v] : r.headers) {
            if (iequals(k, "content-type")) has_content_type = true;
            std::string line = v.empty() ? k + ";" : k + ": " + v;
            t->header_list = curl().slist_append(t->header_list, line.c_str());
        }
        // A body larger than curl hands over in one write waits for the peer's 100 Continue, so
        // that a peer refusing the request (a bucket throttling, one that denies access) says so
        // before any of it is sent, rather than after closing on a body half sent. Smaller ones,
        // and every POST (forms, queries, the store's XML requests), go at once: the round trip
        // would cost more than it saves. A peer that never answers the Expect gets the body
        // after curl's wait of a second.
        const bool wait_for_continue = r.method != "HEAD" && r.method != "POST" && has_body && size > kContinueAbove;
        t->header_list = curl().slist_append(t->header_list, wait_for_continue ? "Expect: 100-continue" : "Expect:");
        if (r.method == "HEAD") {
            curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.method == "POST") {
            curl().easy_setopt(e, CURLOPT_POST, 1L);
            curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
            curl().easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
            curl().easy_setopt(e, CURLOPT_READDATA, t.get());
            // curl would label the body as a form otherwise, which object stores keep as the
            // object's content type.
            if (!has_content_type) t->header_list = curl().slist_append(t->header_list, "Content-Type:");
        } else if (r.method == "PUT" || has_body) {
            curl().easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
            curl().easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
            curl().easy_setopt(e, CURLOPT_READDATA, t.get());
            if (r.method != "PUT") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (r.method != "GET") {
            curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
        return t;
    }

    void submit(std::shared_ptr<Transfer> t) {
        engine().post([self = shared_from_this(), t] {
            Engine& e = engine();
            if (self->stopped) {
                Engine::finish(*t, CURLE_ABORTED_BY_CALLBACK, "client shut down");
                return;
            }
            if (t->request.cancel && t->request.cancel->load()) {
                Engine::finish(*t, CURLE_ABORTED_BY_CALLBACK, "transfer cancelled");
                return;
            }
            CURLMcode rc = curl().multi_add_handle(e.multi, t->easy);
            if (rc != CURLM_OK) {
                Engine::finish(*t, CURLE_FAILED_INIT, curl().multi_strerror(rc));
                return;
            }
            Engine::touch(*t);
            // A bodiless request waits for its answer from the start (the connection included,
            // which has its own shorter limit).
            if (!t->request.body_reader && t->request.body.empty()) Engine::mark_request_sent(*t);
            e.add(t);
        });
    }
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() { impl_->stop(); }

const ClientOptions& HttpClient::options() const { return impl_->options; }

Task<Response> HttpClient::send(Request request) {
    auto t = impl_->prepare(std::move(request));
    std::exception_ptr error;
    Response response;
    co_await runtime::suspend_until([&](std::function<void()> resume) {
        t->finished = [&, t_raw = t.get(), resume = std::move(resume)](std::exception_ptr e) {
            error = e;
            if (!e) {
                long status = 0;
                curl().easy_getinfo(t_raw->easy, CURLINFO_RESPONSE_CODE, &status);
                response.status = status != 0 ? status : t_raw->final_status;
                char* url = nullptr;
                curl().easy_getinfo(t_raw->easy, CURLINFO_EFFECTIVE_URL, &url);
                if (url) response.effective_url = url;
                response.headers = std::move(t_raw->headers);
                response.body = std::move(t_raw->body);
            }
            resume();
        };
        impl_->submit(t);
    }, impl_->canceller(t));
    if (error) std::rethrow_exception(error);
    co_return response;
}

Task<ResponseStream> HttpClient::open(Request request) {
    auto t = impl_->prepare(std::move(request));
    auto state = std::make_shared<ResponseStream::State>();
    state->limit = impl_->options.stream_buffer_limit;
    state->client = impl_;
    state->transfer = t;
    t->stream = state;
    co_await runtime::suspend_until([&](std::function<void()> resume) {
        std::lock_guard g(state->mutex);
        state->on_headers = std::move(resume);
        impl_->submit(t);
    }, impl_->canceller(t));
    ResponseStream stream(state);
    {
        std::lock_guard g(state->mutex);
        if (state->status == 0 && state->error) std::rethrow_exception(state->error);
        stream.status_ = state->status;
        stream.headers_ = state->headers;
    }
    co_return stream;
}

ResponseStream::ResponseStream(ResponseStream&& other) noexcept
    : state_(std::move(other.state_)), headers_(std::move(other.headers_)), status_(other.status_) {}

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
        ResponseStream dropped(std::move(*this));
        state_ = std::move(other.state_);
        headers_ = std::move(other.headers_);
        status_ = other.status_;
    }
    return *this;
}

ResponseStream::~ResponseStream() {
    if (!state_) return;
    std::shared_ptr<HttpClient::Impl> client;
    std::weak_ptr<Transfer> transfer;
    {
        std::lock_guard g(state_->mutex);
        if (!state_->done) {
            transfer = state_->transfer;
            client = state_->client.lock();
        }
    }
    if (client) engine().post([transfer] { engine().cancel(transfer); });
}

long ResponseStream::status() const { return status_; }
const Headers& ResponseStream::headers() const { return headers_; }
std::string ResponseStream::effective_url() const {
    if (!state_) return {};
    std::lock_guard g(state_->mutex);
    return state_->effective_url;
}
std::optional<std::string> ResponseStream::header(std::string_view name) const { return find_header(headers_, name); }

Task<std::optional<std::string>> ResponseStream::next() {
    if (!state_) co_return std::nullopt;
    for (;;) {
        bool wait = false;
        {
            std::unique_lock g(state_->mutex);
            auto& s = *state_;
            if (!s.chunks.empty()) {
                std::string chunk = std::move(s.chunks.front());
                s.chunks.pop_front();
                s.buffered -= chunk.size();
                if (s.paused && s.buffered < s.limit) {
                    s.paused = false;
                    if (auto client = s.client.lock()) {
                        std::weak_ptr<Transfer> transfer = s.transfer;
                        g.unlock();
                        engine().post([transfer] { engine().unpause(transfer); });
                    }
                }
                co_return chunk;
            }
            if (s.done) {
                if (s.error) std::rethrow_exception(s.error);
                co_return std::nullopt;
            }
            wait = true;
        }
        if (wait) {
            std::function<void()> cancel;
            {
                std::lock_guard g(state_->mutex);
                if (auto client = state_->client.lock()) cancel = client->canceller(state_->transfer);
            }
            co_await runtime::suspend_until([this](std::function<void()> resume) {
                std::unique_lock g(state_->mutex);
                if (!state_->chunks.empty() || state_->done) {
                    g.unlock();
                    resume();
                    return;
                }
                state_->waiter = std::move(resume);
            }, std::move(cancel));
        }
    }
}

Task<std::string> ResponseStream::read_all() {
    std::string out;
    while (auto chunk = co_await next()) out += *chunk;
    co_return out;
}

}  // namespace folioark::http_client
