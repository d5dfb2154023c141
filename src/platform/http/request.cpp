#include "platform/http/request.hpp"

#include <algorithm>
#include <cstring>

namespace folioark::http {

namespace {

class MemoryBody final : public BodySource {
public:
    explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
    Task<std::size_t> read_some(std::span<char> out) override {
        const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
        std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> declared_length() const override { return bytes_.size(); }
    std::optional<std::string> take_whole() override {
        if (pos_ != 0) return std::nullopt;
        pos_ = bytes_.size();
        return std::move(bytes_);
    }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<BodySource> memory_body(std::string bytes) { return std::make_shared<MemoryBody>(std::move(bytes)); }

void RequestBody::check_declared_length() const {
    if (!source_) return;
    if (auto declared = source_->declared_length(); declared && *declared > limit_) throw BodyTooLarge();
}

Task<std::size_t> RequestBody::read_some(std::span<char> out) {
    if (done_ || !source_ || out.empty()) co_return 0;
    if (read_ == 0) check_declared_length();
    // Ask for one byte past the limit at most, so an overlong body is seen without reading it all.
    const std::uint64_t room = limit_ - std::min(read_, limit_) + 1;
    if (out.size() > room) out = out.first(static_cast<std::size_t>(room));
    const std::size_t n = co_await source_->read_some(out);
    if (n == 0) {
        done_ = true;
        co_return 0;
    }
    read_ += n;
    if (read_ > limit_) throw BodyTooLarge();
    co_return n;
}

Task<std::optional<std::string>> RequestBody::chunk(std::size_t max) {
    std::string buf(max, '\0');
    const std::size_t n = co_await read_some(buf);
    if (n == 0) co_return std::nullopt;
    buf.resize(n);
    co_return buf;
}

void RequestBody::hold(std::size_t bytes) {
    if (bytes == 0) return;
    if (!held_) held_ = runtime::HeldBytes(runtime::body_memory(), caller_ ? caller_() : runtime::CallerKey());
    held_.take(bytes);
}

void RequestBody::settle_caller() {
    if (!caller_) return;
    const runtime::CallerKey key = held_ ? held_.caller() : caller_();
    caller_ = [key] { return key; };
}

void RequestBody::hold_at_least(std::size_t bytes) {
    if (bytes > held_.bytes()) hold(bytes - held_.bytes());
}

Task<std::string> RequestBody::read_all(std::uint64_t most) {
    const std::uint64_t cap = std::min({limit_, in_memory_body_limit, most});
    if (auto declared = declared_length(); declared && *declared > cap) throw BodyTooLarge();
    std::string out;
    if (done_ || !source_) co_return out;
    if (read_ == 0) {
        // Held in memory already (and counted when it came): moved out whole.
        if (auto whole = source_->take_whole()) {
            if (whole->size() > cap) throw BodyTooLarge();
            read_ = whole->size();
            done_ = true;
            co_return std::move(*whole);
        }
    }
    // The bytes are held before they are read: the declared length at once, else each piece
    // before it is asked for. Bytes this request held before (a form's fields) stay its own.
    const std::size_t before = held_.bytes();
    const auto declared = declared_length();
    if (declared) {
        hold_at_least(before + static_cast<std::size_t>(*declared));
        out.reserve(static_cast<std::size_t>(*declared));
    }
    constexpr std::size_t kPiece = 65536;
    char buf[16384];
    for (;;) {
        // Each read fills no more than is held. Once the declared length has come, the read
        // that sees the end holds nothing first; a peer that sends past it is held as it comes.
        const std::size_t kept = before + out.size();
        std::size_t room = held_.bytes() > kept ? held_.bytes() - kept : 0;
        const bool all_declared = declared && out.size() >= *declared;
        if (room == 0 && !all_declared) {
            // A body of unknown length grows as a string does, by doubling, and the string is
            // given the room held, so that what it allocates is what is held.
            const std::uint64_t next = std::min<std::uint64_t>(out.size() + std::max<std::size_t>(kPiece, out.size()), cap + 1);
            hold_at_least(before + static_cast<std::size_t>(next));
            room = held_.bytes() - kept;
            out.reserve(static_cast<std::size_t>(next));
        }
        const std::size_t n = co_await read_some(std::span<char>(buf, room == 0 ? 1 : std::min(room, sizeof buf)));
        if (n == 0) break;
        if (room == 0) hold(n);
        out.append(buf, n);
        if (out.size() > cap) throw BodyTooLarge();
    }
    co_return out;
}

Task<void> RequestBody::buffer() {
    const auto limit = limit_;
    std::string bytes = co_await read_all();
    source_ = memory_body(std::move(bytes));
    read_ = 0;
    done_ = false;
    limit_ = limit;
}

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
        case Method::Options: return "OPTIONS";
    }
    return "GET";
}

Request::Request(std::string method, std::string target, Headers headers, std::shared_ptr<BodySource> body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)) {}

std::string_view Request::path() const {
    std::string_view t = target_;
    return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
    std::string_view t = target_;
    const auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return t.substr(q + 1);
}

const PathParam* Request::path_param(std::string_view name) const {
    for (const auto& p : params_)
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace folioark::http
