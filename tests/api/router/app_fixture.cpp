#include "app_fixture.hpp"

#include "api/router/build_router.hpp"
#include "core/auth/access_token.hpp"
#include "platform/crypto/crypto.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace folioark::api::testing {

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("folioark-router-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ProcessResult run_process(std::vector<std::string> argv, std::optional<std::string> stdin_text, int timeout_seconds) {
    argv.insert(argv.begin(), {"timeout", "-k", "5", std::to_string(timeout_seconds)});
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (stdin_text) {
        std::size_t done = 0;
        while (done < stdin_text->size()) {
            const ssize_t n = write(in_pipe[1], stdin_text->data() + done, stdin_text->size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    close(in_pipe[1]);
    ProcessResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProcessResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "--max-time", "30"});
    return run_process(std::move(args));
}

LogCapture::LogCapture() : previous_(log::current_filter()) {
    log::Filter filter(log::Level::Debug);
    log::init(filter);
    id_ = log::add_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture() {
    log::remove_sink(id_);
    log::init(previous_);
}

void LogCapture::sink(const log::Event& event, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    CapturedEvent copy{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : event.fields) copy.fields[std::string(f.key)] = f.value;
    if (capture->probe) copy.fields["probe"] = capture->probe(copy);
    std::lock_guard lock(capture->mutex_);
    capture->events_.push_back(std::move(copy));
}

std::vector<CapturedEvent> LogCapture::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<CapturedEvent> LogCapture::with_field(const std::string& key, const std::string& value) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events()) {
        auto it = e.fields.find(key);
        if (it != e.fields.end() && it->second == value) out.push_back(e);
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

AppFixture::AppFixture(std::string allowed_origins, std::size_t max_series) {
    // OpenSSL keeps the state of its one-time set-up with the thread that triggers it; done
    // here on the test's own thread, it is not left behind by a server worker that ends.
    (void)crypto::uuid_v4();
    const std::string db_path = (dir_.path() / "folioark.db").string();
    db_ = rt_.block_on([](std::string path) -> runtime::Task<core::db::Database> {
        auto db = co_await core::db::Database::connect(path);
        co_await db.run_migrations();
        co_return db;
    }(db_path));
    metrics_ = std::make_shared<metrics_middleware::RequestMetrics>(max_series);

    config::AppConfig config;
    config.app.cors.allowed_origins = std::move(allowed_origins);
    AppState state{*db_, std::move(config), nullptr, core::auth::jwt::JwtService::from_secret(jwt_secret), nullptr,
                   std::chrono::steady_clock::now(), metrics_};
    server_ = std::make_unique<http::Server>(rt_.executor(), build_app(std::move(state)));
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
}

AppFixture::~AppFixture() {
    server_->stop();
    rt_.shutdown();
}

std::string AppFixture::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void AppFixture::exec(const std::string& sql) {
    rt_.block_on(db_->write([sql](core::db::Connection& c) { c.execute(sql); }));
}

std::int64_t AppFixture::add_user(const std::string& username, const std::vector<std::string>& flags, bool with_row) {
    return rt_.block_on(db_->transaction([&](core::db::Connection& c) {
        c.execute("INSERT INTO users (username, password_hash, name) VALUES (?, 'x', ?)", username, username);
        const std::int64_t id = c.last_insert_rowid();
        if (with_row) {
            c.execute("INSERT INTO user_permissions (user_id) VALUES (?)", id);
            // The flag names are this test's own constants.
            for (const auto& flag : flags)
                c.execute("UPDATE user_permissions SET " + flag + " = 1 WHERE user_id = ?", id);
        }
        return id;
    }));
}

std::string AppFixture::token_for(std::int64_t user_id, const std::string& username) const {
    static const auto service = core::auth::jwt::JwtService::from_secret(jwt_secret);
    return core::auth::jwt::create_access_token(service, user_id, username, false, 3600);
}

}  // namespace folioark::api::testing
