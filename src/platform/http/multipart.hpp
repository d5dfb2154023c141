#pragma once
// multipart/form-data read from the streamed body: fields one after another, each field's
// content delivered chunk by chunk, so that an upload of any size is never held in memory.

#include "platform/http/request.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::http {

// The body is not well-formed multipart, could not be read, or went over the body limit
// (status 413; 400 otherwise).
class MultipartError : public std::runtime_error {
public:
    MultipartError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

class MultipartField {
public:
    const std::string& name() const { return name_; }
    const std::optional<std::string>& file_name() const { return file_name_; }
    const std::optional<std::string>& content_type() const { return content_type_; }
    const Headers& headers() const { return headers_; }

    // The next piece of the content, or nothing at its end. Throws MultipartError.
    Task<std::optional<std::string>> chunk();
    // The whole content in memory, at most `most` bytes (MultipartError 413 past it): for small
    // text fields only. Its bytes are held in the request's "request-bodies" share before they
    // are kept (runtime::ServerBusy past it), until the request ends.
    Task<std::string> text(std::size_t most = in_memory_body_limit);

    struct State;

private:
    friend class Multipart;
    std::shared_ptr<State> state_;
    std::uint64_t index_ = 0;
    std::string name_;
    std::optional<std::string> file_name_;
    std::optional<std::string> content_type_;
    Headers headers_;
};

class Multipart {
public:
    // 400 "Invalid `boundary` for `multipart/form-data` request" (thrown as Rejected) when the
    // request is not multipart/form-data with a boundary.
    explicit Multipart(Request& req);

    // The next field; the rest of the previous one is skipped. Nothing after the last.
    // Throws MultipartError.
    Task<std::optional<MultipartField>> next_field();

private:
    std::shared_ptr<MultipartField::State> state_;
};

// The boundary of a multipart/form-data content type, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Streams a field into a new file (created, never overwritten), on the blocking pool piece
// by piece. `observe` sees every piece before it is written (a digest, say). Over `limit`
// bytes it stops with SpoolError::too_large. On any failure the file is removed.
class SpoolError : public std::runtime_error {
public:
    enum class Kind { create, write, flush, read, too_large };
    SpoolError(Kind kind, const std::string& text, int error_number = 0)
        : std::runtime_error(text), kind_(kind), error_number_(error_number) {}
    Kind kind() const { return kind_; }
    // The errno of a failed create, write or flush (a full disk is told apart by it), else 0.
    int error_number() const { return error_number_; }

private:
    Kind kind_;
    int error_number_;
};

Task<std::uint64_t> spool_field(MultipartField& field, const std::filesystem::path& file, std::optional<std::uint64_t> limit,
                                std::function<void(std::string_view)> observe = {});

}  // namespace folioark::http
