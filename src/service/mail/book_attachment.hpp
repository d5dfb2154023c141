#pragma once
// The book a send carries, read from its local copy a piece at a time as the transport takes
// it, never whole: for SMTP as base64 lines inside the message, for JMAP as the upload's body.
// The copy is held to the book file's record as it is read: its bytes are counted and hashed,
// and a copy of another size or SHA-256 fails the read at its end, so the transport aborts
// before the message's end (or the upload's) reaches the server.

#include "platform/smtp/mime_message.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace folioark::service::mail {

class BookAttachment {
public:
    // Opens the copy; throws std::runtime_error with the I/O error's text. `sha256_hex` empty:
    // the record has no digest (a row an older version left), and the size alone is held.
    static std::shared_ptr<BookAttachment> open(const std::filesystem::path& path, std::uint64_t size,
                                                std::string sha256_hex);
    ~BookAttachment();
    BookAttachment(const BookAttachment&) = delete;
    BookAttachment& operator=(const BookAttachment&) = delete;

    // The record's size.
    std::uint64_t size() const { return size_; }
    // At most `size` bytes into `out`; 0 at the end. Throws std::runtime_error on an I/O error,
    // and, with the last piece and before handing it on, when the bytes were not the record's.
    std::size_t read(char* out, std::size_t size);

private:
    BookAttachment(int fd, std::uint64_t size, std::string sha256_hex);
    void check_end();
    struct Digest;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t read_ = 0;
    std::string sha256_hex_;
    std::unique_ptr<Digest> digest_;
    bool ended_ = false;
};

// The message of an SMTP send: the frame's head, the attachment in base64 lines as it is read,
// the frame's tail. What it holds at once is one piece of the file and its lines.
class AttachmentMessage {
public:
    AttachmentMessage(smtp::MessageFrame frame, std::shared_ptr<BookAttachment> file);
    ~AttachmentMessage();
    AttachmentMessage(const AttachmentMessage&) = delete;
    AttachmentMessage& operator=(const AttachmentMessage&) = delete;

    // The whole message's length.
    std::uint64_t size() const;
    // At most `size` bytes of the message into `out`; 0 at the end. What the file's read throws
    // passes through, before the tail is given.
    std::size_t read(char* out, std::size_t size);

private:
    void hold(std::size_t bytes);
    smtp::MessageFrame frame_;
    std::shared_ptr<BookAttachment> file_;
    smtp::Base64Lines lines_;
    // Bytes ready to hand on, from `at`.
    std::string ready_;
    std::size_t at_ = 0;
    std::size_t held_ = 0;
    enum class Part { Head, Body, Tail, End } part_ = Part::Head;
};

// Bytes the sends hold now of their books and messages (read or encoded and not yet handed to
// the transport), and the most they held at once since the process began.
struct AttachmentBytes {
    std::uint64_t now = 0;
    std::uint64_t peak = 0;
};
AttachmentBytes attachment_bytes_held();

}  // namespace folioark::service::mail
