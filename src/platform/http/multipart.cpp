/*
 * Parses a multipart/form-data body as it streams in, and can write a part's content to disk.
 * Multipart and the fields it hands out share one State, whose buffer and position are the single
 * place reached in the body: next_field moves on to the next part, while chunk takes content from
 * the current one. The stream fixes the order, so a field has to be consumed before the next is
 * asked for. text and spool_field are both loops over chunk, one collecting in memory, the other
 * writing a file piece by piece.
 */
#include "platform/http/multipart.hpp"

#include "platform/http/rejected.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/ascii.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace folioark::http {

namespace {

constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kMaxPartHeader = 16384;

// The value of parameter `name` in a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
    // What stands before the first ';' is the type itself, so a value without parameters gives
    // nothing. Of two parameters with the same name the first wins.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const std::size_t eq = value.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = text::trim_spaces_and_tabs(value.substr(i, eq - i));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string parsed;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                parsed += value[j++];
            }
            if (j < value.size()) ++j;  // closing quote
            // The search resumes after the closing quote, so a ';' inside quotes separates
            // nothing: name="a;b" gives a;b.
            i = value.find(';', j);
        } else {
            const std::size_t end = value.find(';', j);
            parsed = std::string(text::trim_spaces_and_tabs(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
            i = end;
        }
        if (iequals(key, name)) return parsed;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const std::string_view type = text::trim_spaces_and_tabs(content_type.substr(0, content_type.find(';')));
    if (!iequals(type, "multipart/form-data")) return std::nullopt;
    auto b = header_parameter(content_type, "boundary");
    // The cap keeps the delimiter within 204 bytes, and with it the tail that each scan holds
    // back.
    if (!b || b->empty() || b->size() > 200) return std::nullopt;
    return b;
}

// Once started, and until something throws, pos stands between calls either in a field's content
// (in_field) or just past a delimiter.
struct MultipartField::State {
    RequestBody* body = nullptr;
    std::string delimiter;  // "\r\n--boundary"
    std::string buf;
    std::size_t pos = 0;
    bool eof = false;
    bool started = false;
    bool finished = false;  // the closing delimiter was seen
    bool in_field = false;
    std::uint64_t field_index = 0;

    // fill() may move or erase the bytes under this view, so it is taken again after every fill().
    std::string_view pending() const { return std::string_view(buf).substr(pos); }

    // Reads more of the body into the buffer; false at its end.
    Task<bool> fill() {
        if (eof) co_return false;
        // Consumed bytes are erased only once they fill about half of the buffer, which keeps the
        // cost of moving the rest in proportion to what was consumed.
        if (pos > 0 && pos >= buf.size() / 2) {
            buf.erase(0, pos);
            pos = 0;
        }
        const std::size_t old = buf.size();
        buf.resize(old + kReadSize);
        std::size_t n = 0;
        try {
            n = co_await body->read_some(std::span<char>(buf.data() + old, kReadSize));
        } catch (const BodyTooLarge&) {
            // Takes back the space added for this read, or zero bytes that never arrived would be
            // parsed as content.
            buf.resize(old);
            throw MultipartError(413, "request payload is larger than the body limit");
        } catch (const BodyReadError& e) {
            buf.resize(old);
            throw MultipartError(400, std::string("failed to read the request body: ") + e.what());
        }
        buf.resize(old + n);
        if (n == 0) eof = true;
        co_return n > 0;
    }

    // Content of the current field up to the delimiter; nothing once it is reached.
    Task<std::optional<std::string>> field_chunk() {
        if (!in_field) co_return std::nullopt;
        for (;;) {
            const std::string_view p = pending();
            const std::size_t at = p.find(delimiter);
            if (at != std::string_view::npos) {
                // Content before a delimiter goes out first and the delimiter stays: "abc" takes
                // two calls, one giving "abc", the next finding the delimiter at 0 and ending the
                // field.
                if (at == 0) {
                    pos += delimiter.size();
                    in_field = false;
                    co_return std::nullopt;
                }
                std::string out(p.substr(0, at));
                pos += at;
                co_return out;
            }
            // Everything but a tail that could be the start of the delimiter is content.
            if (p.size() >= delimiter.size()) {
                // With boundary B the delimiter is 5 bytes, so of 20000 pending bytes 19996 go out
                // and 4 stay. Less than 16384 waits for more input, to avoid tiny pieces.
                const std::size_t safe = p.size() - (delimiter.size() - 1);
                if (safe >= kReadSize / 4 || eof) {
                    std::string out(p.substr(0, safe));
                    pos += safe;
                    co_return out;
                }
            }
            // The bytes held back are not handed out when the body ends here, so a cut-off upload
            // fails instead of passing for a shorter one.
            if (!co_await fill()) throw MultipartError(400, "incomplete multipart stream");
        }
    }

    // After a delimiter: "--" ends the body, otherwise CRLF then the part's headers.
    Task<std::optional<Headers>> next_part_headers() {
        while (pending().size() < 2)
            if (!co_await fill()) throw MultipartError(400, "incomplete multipart stream");
        if (pending().substr(0, 2) == "--") {
            finished = true;
            co_return std::nullopt;
        }
        // The rest of the boundary line: transport padding, then CRLF.
        for (;;) {
            const std::size_t eol = pending().find("\r\n");
            if (eol != std::string_view::npos) {
                // Only padding may follow the boundary: with boundary B, a line "--Bx" matches the
                // delimiter and is refused here.
                if (!text::trim_spaces_and_tabs(pending().substr(0, eol)).empty()) throw MultipartError(400, "malformed multipart boundary line");
                pos += eol + 2;
                break;
            }
            if (pending().size() > 1024) throw MultipartError(400, "malformed multipart boundary line");
            if (!co_await fill()) throw MultipartError(400, "incomplete multipart stream");
        }
        std::string_view block;
        for (;;) {
            // Tested before the search for a blank line, which would otherwise run on into the
            // content of a part that has no headers.
            if (pending().size() >= 2 && pending().substr(0, 2) == "\r\n") {
                pos += 2;  // a part without headers
                break;
            }
            const std::size_t end = pending().find("\r\n\r\n");
            if (end != std::string_view::npos) {
                // Keeps the CRLF of the last header, so each line below ends in one. The block
                // views buf, which holds because nothing calls fill() until it is parsed.
                block = pending().substr(0, end + 2);
                pos += end + 4;
                break;
            }
            if (pending().size() > kMaxPartHeader) throw MultipartError(400, "part headers are too large");
            if (!co_await fill()) throw MultipartError(400, "incomplete multipart stream");
        }
        Headers headers;
        while (!block.empty()) {
            const std::size_t eol = block.find("\r\n");
            const std::string_view line = block.substr(0, eol);
            block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) throw MultipartError(400, "malformed part header");
            headers.add(text::trim_spaces_and_tabs(line.substr(0, colon)), text::trim_spaces_and_tabs(line.substr(colon + 1)));
        }
        co_return headers;
    }

    // Finds the first boundary; anything before it is preamble.
    Task<void> start() {
        started = true;
        // No CRLF comes before a boundary that opens the body, so it is compared without the
        // delimiter's first two bytes.
        const std::string first = delimiter.substr(2);  // "--boundary" at the very start
        bool at_start = true;
        for (;;) {
            const std::string_view p = pending();
            if (at_start && p.size() >= first.size() && p.substr(0, first.size()) == first) {
                pos += first.size();
                co_return;
            }
            const std::size_t at = p.find(delimiter);
            if (at != std::string_view::npos) {
                pos += at + delimiter.size();
                co_return;
            }
            // The preamble is dropped as it is read, but for a tail that may start the
            // delimiter: a body of preamble alone is never held in memory.
            if (p.size() >= delimiter.size()) {
                pos += p.size() - (delimiter.size() - 1);
                // After bytes are dropped, pending() no longer begins where the body does, and a
                // "--boundary" there may stand in the middle of a line.
                at_start = false;
            }
            if (!co_await fill()) throw MultipartError(400, "incomplete multipart stream");
        }
    }
};

Task<std::optional<std::string>> MultipartField::chunk() {
    // Once next_field has handed out a newer field, an older one gets nothing rather than the
    // newer one's content. To the caller this looks like a normal end.
    if (!state_ || state_->field_index != index_) co_return std::nullopt;
    co_return co_await state_->field_chunk();
}

Task<std::string> MultipartField::text(std::size_t most) {
    std::string out;
    while (auto piece = co_await chunk()) {
        // Checked before the piece is held or appended, so `out` never exceeds `most`; exactly
        // `most` bytes are accepted.
        if (out.size() + piece->size() > most) throw MultipartError(413, "field is larger than the limit");
        if (state_->body) state_->body->hold(piece->size());
        out += *piece;
    }
    co_return out;
}

Multipart::Multipart(Request& req) {
    auto boundary = multipart_boundary(req.header("content-type").value_or(""));
    if (!boundary) throw Rejected(400, "Invalid `boundary` for `multipart/form-data` request");
    state_ = std::make_shared<MultipartField::State>();
    // Not owned: the request must outlive this object and the fields it hands out.
    state_->body = &req.body();
    state_->delimiter = "\r\n--" + *boundary;
}

Task<std::optional<MultipartField>> Multipart::next_field() {
    auto& s = *state_;
    if (s.finished) co_return std::nullopt;
    // Both start() and the end of a field leave pos just past a delimiter, where next_part_headers
    // begins. Skipped content is still read, so it counts towards the body limit.
    if (!s.started) co_await s.start();
    while (s.in_field) co_await s.field_chunk();
    auto headers = co_await s.next_part_headers();
    if (!headers) co_return std::nullopt;
    MultipartField field;
    field.state_ = state_;
    field.index_ = ++s.field_index;
    s.in_field = true;
    const auto disposition = headers->get("content-disposition").value_or("");
    // A missing name becomes empty, but a missing filename stays nothing, which tells a plain
    // field from a file sent with an empty name.
    field.name_ = header_parameter(disposition, "name").value_or("");
    field.file_name_ = header_parameter(disposition, "filename");
    if (auto ct = headers->get("content-type")) field.content_type_ = std::string(*ct);
    field.headers_ = std::move(*headers);
    co_return field;
}

Task<std::uint64_t> spool_field(MultipartField& field, const std::filesystem::path& file, std::optional<std::uint64_t> limit,
                                std::function<void(std::string_view)> observe) {
    // errno belongs to the blocking thread: it comes back with the result.
    // Plain variables, not a structured binding: the lambdas below capture the descriptor,
    // and clang 14 cannot capture a binding.
    const auto opened = co_await runtime::blocking([&] {
        const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return std::pair<int, int>{f, f < 0 ? errno : 0};
    });
    const int fd = opened.first;
    const int open_err = opened.second;
    // Thrown ahead of the cleanup below: with O_EXCL an existing file makes the open fail, and
    // that file must not be removed.
    if (fd < 0) throw SpoolError(SpoolError::Kind::create, std::system_category().message(open_err), open_err);
    std::uint64_t total = 0;
    // A coroutine cannot co_await inside a catch handler, so the failure is kept here and the
    // descriptor closed after it.
    std::optional<SpoolError> failure;
    try {
        for (;;) {
            std::optional<std::string> piece;
            try {
                piece = co_await field.chunk();
            } catch (const MultipartError& e) {
                throw SpoolError(SpoolError::Kind::read, e.what());
            }
            if (!piece) break;
            total += piece->size();
            // The piece that crosses the limit is neither observed nor written; a field of exactly
            // `limit` bytes passes.
            if (limit && total > *limit) throw SpoolError(SpoolError::Kind::too_large, "field is larger than the limit");
            if (observe) observe(*piece);
            const int err = co_await runtime::blocking([&] {
                std::size_t done = 0;
                // write() may take only part of the piece, so the loop goes on from what was
                // taken.
                while (done < piece->size()) {
                    const ssize_t w = ::write(fd, piece->data() + done, piece->size() - done);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return errno;
                    }
                    done += static_cast<std::size_t>(w);
                }
                return 0;
            });
            if (err != 0) throw SpoolError(SpoolError::Kind::write, std::system_category().message(err), err);
        }
    } catch (const SpoolError& e) {
        failure = e;
    }
    const int close_err = co_await runtime::blocking([&] {
        // After a failure there is no point in syncing a file about to be removed, but the
        // descriptor is closed either way. A sync error is reported ahead of a close error.
        const int synced = failure ? 0 : (::fdatasync(fd) == 0 ? 0 : errno);
        const int closed = ::close(fd) == 0 ? 0 : errno;
        return synced != 0 ? synced : closed;
    });
    if (!failure && close_err != 0) failure = SpoolError(SpoolError::Kind::flush, std::system_category().message(close_err), close_err);
    if (failure) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing in place of the failure
        // that led here.
        std::filesystem::remove(file, ignored);
        throw *failure;
    }
    co_return total;
}

}  // namespace folioark::http
