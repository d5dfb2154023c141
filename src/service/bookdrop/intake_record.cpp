#include "service/bookdrop/intake_record.hpp"

#include "core/blob/recorded_object.hpp"

namespace folioark::service::bookdrop {

runtime::Task<std::optional<core::blob::StoredRecord>> intake_record(const core::db::Database& db, std::string key,
                                                                     const core::repository::bookdrop_file::BookdropFileRow& row) {
    // A record is the file's own only when it names the file itself: a catalogue of an earlier
    // build may have filed another drop (one named like a version of this one) under its name.
    if (auto record = co_await core::blob::find_record(db, key); record && record->key == key) co_return record;
    if (!row.file_size || *row.file_size < 0) co_return std::nullopt;
    core::blob::StoredRecord listed;
    listed.key = std::move(key);
    listed.size = static_cast<std::uint64_t>(*row.file_size);
    co_return listed;
}

}  // namespace folioark::service::bookdrop
