/*
 * Stores metadata fetch jobs and their proposals and turns result rows into typed structs. Both
 * create functions insert with a literal opening status and then select the row on the same
 * connection, so columns the insert leaves out, such as started_at or fetched_at, come back as the
 * database stored them. A job is found again by the task id its caller supplies, a proposal by the
 * row id the database assigns.
 */
#include "core/repository/metadata_fetch.hpp"

#include "core/repository/row_fields.hpp"

#include "core/error/api_error.hpp"

namespace folioark::core::repository {

using models::enums::FetchedMetadataProposalStatus;
using models::enums::MetadataFetchTaskStatus;

MetadataFetchJobRow MetadataFetchJobRow::from_row(const db::Row& r) { return fields::decode_strict<MetadataFetchJobRow>(r); }

MetadataFetchProposalRow MetadataFetchProposalRow::from_row(const db::Row& r) { return fields::decode_strict<MetadataFetchProposalRow>(r); }

namespace metadata_job {

MetadataFetchJobRow create(db::Connection& writer, std::string_view task_id, std::optional<std::int64_t> user_id,
                           std::int32_t total_books) {
    writer.execute("INSERT INTO metadata_fetch_jobs (task_id, user_id, status, total_books_count) VALUES (?, ?, 'IN_PROGRESS', ?)",
                   task_id, user_id, total_books);
    auto row = find_by_task_id(writer, task_id);
    if (!row) throw ApiError::internal("Failed to create metadata fetch job");
    return *row;
}

std::optional<MetadataFetchJobRow> find_by_task_id(db::Connection& conn, std::string_view task_id) {
    return conn.fetch_optional<MetadataFetchJobRow>("SELECT * FROM metadata_fetch_jobs WHERE task_id = ?", task_id);
}

void increment_completed(db::Connection& writer, std::string_view task_id) {
    // The addition happens inside the statement, so no count is read into C++ and written back.
    // Without COALESCE a NULL counter would stay NULL, since NULL + 1 is NULL; with it NULL
    // becomes 1 and 4 becomes 5.
    writer.execute("UPDATE metadata_fetch_jobs SET completed_books = COALESCE(completed_books, 0) + 1 WHERE task_id = ?",
                   task_id);
}

void complete(db::Connection& writer, std::string_view task_id, MetadataFetchTaskStatus status, std::string_view message) {
    // completed_at is stamped in UTC whichever status is passed, so call this only for a status
    // that ends the job.
    writer.execute("UPDATE metadata_fetch_jobs SET status = ?, status_message = ?, completed_at = datetime('now') WHERE task_id = ?",
                   status, message, task_id);
}

}  // namespace metadata_job

namespace metadata_proposal {

MetadataFetchProposalRow create(db::Connection& writer, std::string_view task_id, std::int64_t book_id,
                                std::string_view metadata_json) {
    writer.execute("INSERT INTO metadata_fetch_proposals (task_id, book_id, status, metadata_json) VALUES (?, ?, 'FETCHED', ?)",
                   task_id, book_id, metadata_json);
    // last_insert_rowid belongs to the connection, so no other insert may run on it between the
    // two statements.
    auto row = writer.fetch_optional<MetadataFetchProposalRow>("SELECT * FROM metadata_fetch_proposals WHERE proposal_id = ?",
                                                               writer.last_insert_rowid());
    if (!row) throw ApiError::internal("Failed to create metadata fetch proposal");
    return *row;
}

}  // namespace metadata_proposal

}  // namespace folioark::core::repository
