/*
 * Keeps a map from each entered send's id to its cancel flag, and ends those sends at the server's
 * stop. Entering adds a flag and hands it out in an Entry, whose destructor takes the id off the
 * map; the stop sets the flags, cancels the shared token, then polls until the map is empty or its
 * time is up. One mutex guards the map and the stopping mark.
 */
#include "service/mail/mail_sends.hpp"

#include "platform/log/log.hpp"
#include "service/mail/dispatch.hpp"

#include <utility>
#include <vector>

namespace folioark::service::mail {

namespace {

constexpr std::string_view kTarget = "folioark_api::email";

}  // namespace

MailSends::MailSends() : places_(runtime::make_places(runtime::Place::MailSends)) {}

const runtime::PlaceRow& MailSends::row() { return runtime::place_row(runtime::Place::MailSends); }

// The moved-from entry is left with a null `sends_`, so its destructor does nothing and only the
// entry now holding the id removes it.
MailSends::Entry::Entry(Entry&& other) noexcept
    : sends_(std::exchange(other.sends_, nullptr)),
      id_(other.id_),
      stop_(std::move(other.stop_)),
      cancel_(std::move(other.cancel_)) {}

MailSends::Entry::~Entry() {
    if (sends_) sends_->leave(id_);
}

std::optional<MailSends::Entry> MailSends::enter(std::int64_t id) {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    entered_[id] = cancel;
    return Entry(this, id, stop_, std::move(cancel));
}

void MailSends::leave(std::int64_t id) {
    std::lock_guard lock(mutex_);
    entered_.erase(id);
}

bool MailSends::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::size_t MailSends::entered() const {
    std::lock_guard lock(mutex_);
    return entered_.size();
}

runtime::Task<void> MailSends::stop(core::db::Database db, stomp::events::EventPublisher events,
                                    std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    {
        // One lock covers the mark and the flags: a send either entered before and has its flag
        // set here, or finds `stopping_` set and gets no entry.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const auto& [id, cancel] : entered_) cancel->store(true);
    }
    // The waiting sends leave their queue and record themselves; the running ones' transfers end
    // within about a second, and they record themselves.
    stop_.cancel();
    while (entered() > 0 && std::chrono::steady_clock::now() < deadline) {
        co_await runtime::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::int64_t> left;
    {
        // The ids are copied out because the mutex must not stay locked across the co_await below.
        std::lock_guard lock(mutex_);
        for (const auto& [id, cancel] : entered_) left.push_back(id);
    }
    if (!left.empty()) {
        log::warn(kTarget, "Sends still running at the stop are recorded as stopped",
                  {{"count", static_cast<std::int64_t>(left.size())}});
    }
    for (const auto id : left) {
        auto recording = record_send_end(db, events, id, false, std::string(kStoppedDuringSend));
        co_await runtime::failure_of(std::move(recording));
    }
}

}  // namespace folioark::service::mail
