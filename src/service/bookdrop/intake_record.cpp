#include "service/bookdrop/intake_record.hpp"

#include "core/blob/recorded_object.hpp"

namespace folioark::service::bookdrop {

runtime::Task<std::optional<core::blob::StoredRecord>> intake_record(const core::db::Database& db, std::string key,
                                                                     const core::repository::bookdrop_file::BookdropFileRow& row) {
    if (auto record = co_await core::blob::find_record(db, key)) co_return record;
    if (!row.file_size || *row.file_size < 0) co_return std::nullopt;
    core::blob::StoredRecord listed;
    listed.key = std::move(key);
    listed.size = static_cast<std::uint64_t>(*row.file_size);
    co_return listed;
}

}  // namespace folioark::service::bookdrop
