#include "bin/commands/user.hpp"

#include "bin/commands/common.hpp"
#include "core/auth/password.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "platform/json/writer.hpp"
#include "service/auth/credential_end.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace folioark::bin::commands::user {
namespace {

namespace repo = core::repository;
using core::ApiError;

std::string method_label(core::models::enums::ProvisioningMethod m) {
    using M = core::models::enums::ProvisioningMethod;
    switch (m) {
        case M::Local: return "Local";
        case M::Oidc: return "Oidc";
        case M::Remote: return "Remote";
    }
    return "Local";
}

// Left-aligned in `width` characters (not bytes); a longer value is written whole.
std::string pad(std::string_view value, std::size_t width) {
    std::string out(value);
    std::size_t chars = 0;
    for (unsigned char c : value) chars += (c & 0xC0) != 0x80;
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

class TerminalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The controlling terminal with echo off for one line; the previous settings come back
// however the read ends.
class Terminal {
public:
    Terminal() {
        fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw TerminalError(std::strerror(errno));
    }
    ~Terminal() { ::close(fd_); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    std::string read_hidden(std::string_view prompt) {
        // Echo goes off before the prompt shows, so nothing typed after the prompt is echoed;
        // TCSADRAIN keeps what was typed ahead instead of discarding it.
        termios saved{};
        const bool is_tty = ::tcgetattr(fd_, &saved) == 0;
        if (is_tty) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;  // only the final line feed shows
            ::tcsetattr(fd_, TCSADRAIN, &quiet);
        }
        try {
            write_all(prompt);
        } catch (...) {
            if (is_tty) ::tcsetattr(fd_, TCSADRAIN, &saved);
            throw;
        }
        std::string line;
        std::optional<std::string> failure;
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = std::strerror(errno);
                break;
            }
            if (n == 0) {
                failure = "unexpected end of input";
                break;
            }
            if (c == '\n') break;
            if (c == 0x15) {  // line kill: start over
                line.clear();
                continue;
            }
            line += c;
        }
        if (is_tty) ::tcsetattr(fd_, TCSADRAIN, &saved);
        if (failure) throw TerminalError(*failure);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

private:
    void write_all(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw TerminalError(std::strerror(errno));
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    int fd_ = -1;
};

// The API's rules for a local account, with its texts, so the command line cannot make an
// account the web client would have refused.
void require_username(const std::string& username) {
    if (username.empty()) fail("Username cannot be empty\n");
}

void require_password(const std::string& password) {
    try {
        core::auth::require_password_length(password);
    } catch (const ApiError& e) {
        fail(e.payload() + "\n");
    }
}

std::string hash(const std::string& password) {
    require_password(password);
    try {
        return core::auth::hash_password(password);
    } catch (const ApiError& e) {
        // The hasher words its error as "Failed to hash password: {}" already.
        fail(e.payload() + "\n");
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to hash password: {}\n", e.what()));
    }
}

}  // namespace

// What a run without a terminal to ask on is told: the reason alone ("No such device or
// address") does not say what to do.
constexpr std::string_view kNoTerminal =
    "Failed to read password: there is no terminal to ask on ({}); give the password with --password\n";

void refuse_bad_arguments(const app::cli::UserAction& action) {
    std::optional<std::string> password;
    if (const auto* add = std::get_if<app::cli::UserAdd>(&action)) {
        require_username(add->username);
        password = add->password;
    } else if (const auto* reset = std::get_if<app::cli::UserResetPw>(&action)) {
        password = reset->password;
    } else {
        return;
    }
    if (password) {
        require_password(*password);
        return;
    }
    // Only whether it opens: the prompt itself waits until the account is known to be free.
    try {
        Terminal tty;
    } catch (const TerminalError& e) {
        fail(fmt::format(kNoTerminal, e.what()));
    }
}

std::string prompt_password() {
    std::string first, second;
    try {
        Terminal tty;
        first = tty.read_hidden("Password: ");
        if (first.empty()) fail("Password cannot be empty\n");
        second = tty.read_hidden("Confirm password: ");
    } catch (const TerminalError& e) {
        fail(fmt::format("Failed to read password: {}\n", e.what()));
    }
    if (first != second) fail("Passwords do not match\n");
    return first;
}

runtime::Task<void> add(const core::db::Database& db, const app::cli::UserAdd& args) {
    require_username(args.username);
    if (args.password) require_password(*args.password);
    std::optional<repo::UserRow> existing;
    try {
        existing = co_await db.read([&args](core::db::Connection& c) { return repo::user::find_by_username(c, args.username); });
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to check user: {}\n", core::error_text(e)));
    }
    if (existing) fail(fmt::format("User '{}' already exists\n", args.username));

    const std::string password = args.password ? *args.password : prompt_password();
    const std::string password_hash = hash(password);
    const std::string name = args.name ? *args.name : args.username;

    // The account and its permission row are written as one unit: an account left without
    // permissions could neither log in usefully nor be created again under its name.
    enum class Step { Create, Permissions };
    Step step = Step::Create;
    std::int64_t id = 0;
    std::optional<std::string> failure;
    try {
        id = co_await db.transaction([&](core::db::Connection& c) {
            step = Step::Create;
            // An e-mail address another account holds (or a name taken since the check) is
            // said as such, not as the constraint the catalogue names.
            const repo::UserRow row = repo::user::refuse_if_taken(
                [&] {
                    return repo::user::create(c, args.username, password_hash, name, args.email,
                                              core::models::enums::ProvisioningMethod::Local);
                },
                args.email.value_or(""));
            step = Step::Permissions;
            if (args.admin) repo::permissions::create(c, row.id);
            else repo::permissions::create_default(c, row.id);
            return row.id;
        });
    } catch (const ApiError& e) {
        failure = e.kind() == core::ApiErrorKind::Conflict ? e.payload() : e.text();
    } catch (const std::exception& e) {
        failure = core::error_text(e);
    }
    if (failure) {
        if (step == Step::Create) fail(fmt::format("Failed to create user: {}\n", *failure));
        if (args.admin) fail(fmt::format("Failed to set admin permissions: {}\n", *failure));
        fail(fmt::format("Failed to set default permissions: {}\n", *failure));
    }
    print(args.admin ? fmt::format("Created admin user '{}' (id={})\n", args.username, id)
                     : fmt::format("Created user '{}' (id={})\n", args.username, id));
}

runtime::Task<void> list(const core::db::Database& db, bool json) {
    std::vector<repo::UserRow> users;
    try {
        users = co_await db.read([](core::db::Connection& c) { return repo::user::find_all(c); });
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to list users: {}\n", core::error_text(e)));
    }
    std::string out;
    if (json) {
        json::Writer w(out, json::Writer::Layout::pretty);
        w.begin_array();
        for (const auto& u : users) {
            w.begin_object();
            w.key("id");
            w.integer(u.id);
            w.key("username");
            w.string(u.username);
            w.key("name");
            w.string(u.name);
            w.key("email");
            if (u.email) w.string(*u.email);
            else w.null();
            w.key("provisioning_method");
            w.string(method_label(u.provisioning_method));
            w.key("created_at");
            w.string(u.created_at);
            w.end_object();
        }
        w.end_array();
        out += '\n';
    } else if (users.empty()) {
        out = "No users found.\n";
    } else {
        auto line = [](std::string_view id, std::string_view username, std::string_view name, std::string_view email,
                       std::string_view method) {
            return pad(id, 6) + ' ' + pad(username, 20) + ' ' + pad(name, 20) + ' ' + pad(email, 30) + ' ' + pad(method, 12) +
                   '\n';
        };
        out += line("ID", "USERNAME", "NAME", "EMAIL", "METHOD");
        out += std::string(88, '-') + '\n';
        for (const auto& u : users) {
            out += line(std::to_string(u.id), u.username, u.name, u.email ? *u.email : "-", method_label(u.provisioning_method));
        }
    }
    print(out);
}

runtime::Task<void> reset_pw(const core::db::Database& db, const app::cli::UserResetPw& args) {
    std::optional<repo::UserRow> existing;
    try {
        existing = co_await db.read([&args](core::db::Connection& c) { return repo::user::find_by_username(c, args.username); });
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to find user: {}\n", core::error_text(e)));
    }
    if (!existing) fail(fmt::format("User '{}' not found\n", args.username));
    if (args.password) require_password(*args.password);

    const std::string password = args.password ? *args.password : prompt_password();
    const std::string password_hash = hash(password);
    const std::int64_t id = existing->id;
    try {
        // A reset ends what the old password gave, as the API's reset does: refresh tokens,
        // device credentials, the sessions a running server checks against the stored end.
        co_await db.transaction([&](core::db::Connection& c) {
            repo::user::update_password(c, id, password_hash, false);
            service::auth::end_stored_grants(c, service::auth::CredentialEvent::PasswordReset, id);
        });
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to update password: {}\n", core::error_text(e)));
    }
    print(fmt::format("Password reset for user '{}'\n", args.username));
}

runtime::Task<void> run(const core::db::Database& db, const app::cli::UserAction& action) {
    if (const auto* a = std::get_if<app::cli::UserAdd>(&action)) co_await add(db, *a);
    else if (const auto* l = std::get_if<app::cli::UserList>(&action)) co_await list(db, l->json);
    else if (const auto* r = std::get_if<app::cli::UserResetPw>(&action)) co_await reset_pw(db, *r);
}

}  // namespace folioark::bin::commands::user
