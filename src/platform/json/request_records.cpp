#include "platform/json/request_records.hpp"

#include <algorithm>
#include <mutex>

namespace folioark::json {
namespace {

struct Noted {
    std::mutex mutex;
    std::vector<RequestRecord> records;
};

// Made on first use: the notes are taken while the program's other statics are made.
Noted& noted() {
    static Noted instance;
    return instance;
}

}  // namespace

std::vector<RequestRecord> request_records() {
    auto& n = noted();
    std::lock_guard lock(n.mutex);
    return n.records;
}

bool note_request_record(RequestRecord record) {
    auto& n = noted();
    std::lock_guard lock(n.mutex);
    const bool known = std::any_of(n.records.begin(), n.records.end(), [&](const RequestRecord& r) {
        return r.sites == record.sites && r.form == record.form;
    });
    if (!known) n.records.push_back(std::move(record));
    return true;
}

}  // namespace folioark::json
