#include "platform/smtp/mail_address.hpp"

namespace folioark::smtp {
namespace {

bool is_atext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '/':
        case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
            return true;
        default:
            return false;
    }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    char previous = 0;
    for (const char ch : s) {
        if (ch == '.') {
            if (previous == '.') return false;
        } else if (!is_atext(static_cast<unsigned char>(ch))) {
            return false;
        }
        previous = ch;
    }
    return true;
}

bool is_domain_literal(std::string_view s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    for (const char ch : s.substr(1, s.size() - 2)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Empty when the address is good, else what is wrong with it.
std::string address_fault(std::string_view address) {
    if (address.empty()) return "empty address";
    const auto at = address.rfind('@');
    if (at == std::string_view::npos) return "missing @ in address";
    const auto local = address.substr(0, at);
    const auto domain = address.substr(at + 1);
    if (local.empty()) return "empty local part";
    if (domain.empty()) return "empty domain";
    if (!is_dot_atom(local)) return "invalid local part";
    if (!is_dot_atom(domain) && !is_domain_literal(domain)) return "invalid domain";
    return {};
}

// A display name as written before "<": a quoted string loses its quotes and escapes.
std::optional<std::string> display_name_of(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            if (text[i] == '\\' && i + 2 < text.size()) ++i;
            out += text[i];
        }
        return out;
    }
    return std::string(text);
}

}  // namespace

std::string_view Mailbox::domain() const {
    const auto at = address.rfind('@');
    return at == std::string::npos ? std::string_view() : std::string_view(address).substr(at + 1);
}

bool is_addr_spec(std::string_view address) { return address_fault(address).empty(); }

MailboxParse parse_mailbox(std::string_view text) {
    for (const char ch : text) {
        if (is_control(static_cast<unsigned char>(ch))) return {std::nullopt, "control character in address"};
    }
    text = trim(text);
    if (text.empty()) return {std::nullopt, "empty address"};
    Mailbox mailbox;
    std::string_view address = text;
    if (text.back() == '>') {
        const auto open = text.rfind('<');
        if (open == std::string_view::npos) return {std::nullopt, "unbalanced angle brackets"};
        address = text.substr(open + 1, text.size() - open - 2);
        const auto name = text.substr(0, open);
        if (name.find_first_of("<>") != std::string_view::npos) return {std::nullopt, "unbalanced angle brackets"};
        mailbox.display_name = display_name_of(name);
    } else if (text.find_first_of("<>") != std::string_view::npos) {
        return {std::nullopt, "unbalanced angle brackets"};
    }
    if (auto fault = address_fault(address); !fault.empty()) return {std::nullopt, std::move(fault)};
    mailbox.address = std::string(address);
    return {std::move(mailbox), {}};
}

}  // namespace folioark::smtp
