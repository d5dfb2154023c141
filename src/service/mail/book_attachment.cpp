/*
 * Streams a book file to a mail transport through small buffers while checking it against its
 * recorded size and digest. BookAttachment does the reading: read counts and hashes what it takes,
 * and check_end compares the totals once the recorded size is reached. AttachmentMessage wraps it
 * for SMTP, going from head to body to tail and refilling ready_ whenever the transport has
 * drained it. Its hold reports the buffers to two process-wide counters, which
 * attachment_bytes_held reads.
 */
#include "service/mail/book_attachment.hpp"

#include "platform/crypto/crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace folioark::service::mail {

namespace {

// The piece of the file read at once: a multiple of the 57 bytes of one base64 line, so that
// no bytes wait between pieces.
constexpr std::size_t kPieceBytes = 57 * 1024;

std::atomic<std::uint64_t> held_now{0};
std::atomic<std::uint64_t> held_peak{0};

// A failed exchange reloads peak, so the loop ends once another thread has stored a higher one:
// with now at 150 and peak at 100, a rival's 200 stops it.
void count_in(std::size_t bytes) {
    const auto now = held_now.fetch_add(bytes) + bytes;
    auto peak = held_peak.load();
    while (now > peak && !held_peak.compare_exchange_weak(peak, now)) {
    }
}

void count_out(std::size_t bytes) { held_now.fetch_sub(bytes); }

}  // namespace

// Defined here so that the header needs no crypto include. The destructor has to stay in this file
// too, since unique_ptr needs the complete type to delete it.
struct BookAttachment::Digest {
    crypto::Hasher hasher{crypto::DigestKind::Sha256};
};

std::shared_ptr<BookAttachment> BookAttachment::open(const std::filesystem::path& path, std::uint64_t size,
                                                     std::string sha256_hex) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<BookAttachment>(new BookAttachment(fd, size, std::move(sha256_hex)));
}

BookAttachment::BookAttachment(int fd, std::uint64_t size, std::string sha256_hex)
    : fd_(fd), size_(size), sha256_hex_(std::move(sha256_hex)), digest_(std::make_unique<Digest>()) {}

BookAttachment::~BookAttachment() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// May give fewer bytes than asked; for a nonzero size, 0 means the end of the file. A read
// interrupted by a signal is tried again.
ssize_t read_some(int fd, char* out, std::size_t size) {
    ssize_t got = 0;
    do {
        got = ::read(fd, out, size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::runtime_error(std::strerror(errno));
    return got;
}

}  // namespace

void BookAttachment::check_end() {
    // A transport that knows the length asks for no more once it has it: the end is judged with
    // the last piece, before that piece is handed on.
    ended_ = true;
    char more = 0;
    if (read_some(fd_, &more, 1) > 0) throw std::runtime_error("the local copy is longer than the book file's record");
    if (!sha256_hex_.empty() && crypto::to_hex(digest_->hasher.finish()) != sha256_hex_) {
        throw std::runtime_error("the local copy's SHA-256 is not the book file's record");
    }
}

std::size_t BookAttachment::read(char* out, std::size_t size) {
    // A record of size 0 is judged here, as no piece will ever reach the check below.
    if (!ended_ && read_ == size_) check_end();
    if (ended_ || size == 0) return 0;
    // Never asks past the record: with size_ at 100 and 64 bytes taken, a request for 64 becomes
    // 36, and check_end then probes for a 101st byte.
    const auto n = static_cast<std::size_t>(read_some(fd_, out, std::min<std::uint64_t>(size, size_ - read_)));
    if (n == 0) throw std::runtime_error("the local copy is shorter than the book file's record");
    read_ += n;
    digest_->hasher.update(out, n);
    if (read_ == size_) check_end();
    return n;
}

AttachmentMessage::AttachmentMessage(smtp::MessageFrame frame, std::shared_ptr<BookAttachment> file)
    : frame_(std::move(frame)), file_(std::move(file)) {}

AttachmentMessage::~AttachmentMessage() { count_out(held_); }

// Counts the head and tail still sitting in frame_, so it has to be asked before the first read,
// which moves the head out.
std::uint64_t AttachmentMessage::size() const {
    return frame_.head.size() + smtp::Base64Lines::encoded_size(file_->size()) + frame_.tail.size();
}

// Only the difference goes to the shared counters: from 100 to 250 adds 150, and back to 0 takes
// off 250.
void AttachmentMessage::hold(std::size_t bytes) {
    if (bytes > held_) count_in(bytes - held_);
    else count_out(held_ - bytes);
    held_ = bytes;
}

std::size_t AttachmentMessage::read(char* out, std::size_t size) {
    // Loops because a part may leave nothing to give, such as an empty head; returning 0 for it
    // would tell the transport that the message had ended.
    while (at_ == ready_.size()) {
        ready_.clear();
        at_ = 0;
        switch (part_) {
            case Part::Head:
                ready_ = std::move(frame_.head);
                frame_.head.clear();
                part_ = Part::Body;
                break;
            case Part::Body: {
                std::string piece(kPieceBytes, '\0');
                // Counted before the read, so that the peak includes the raw piece as well as the
                // line buffer.
                hold(ready_.capacity() + piece.size());
                const std::size_t n = file_->read(piece.data(), piece.size());
                if (n == 0) {
                    lines_.finish(ready_);
                    part_ = Part::Tail;
                } else {
                    lines_.add(std::string_view(piece.data(), n), ready_);
                }
                break;
            }
            case Part::Tail:
                ready_ = std::move(frame_.tail);
                frame_.tail.clear();
                part_ = Part::End;
                break;
            case Part::End:
                hold(0);
                return 0;
        }
        hold(ready_.capacity());
    }
    const std::size_t n = std::min(size, ready_.size() - at_);
    std::memcpy(out, ready_.data() + at_, n);
    at_ += n;
    return n;
}

AttachmentBytes attachment_bytes_held() { return {held_now.load(), held_peak.load()}; }

}  // namespace folioark::service::mail
