/*
 * Gives a reviewer's view of fetch jobs: lists them, reads their proposals, records decisions and
 * deletes jobs. The row types and their decoding are those of the fetch side, and both sides work
 * on the same two tables. A listing can take just the keys of one status first and then load
 * single proposals through find_by_id.
 */
#include "core/repository/metadata_review.hpp"

namespace folioark::core::repository {

namespace metadata_job {

std::vector<MetadataFetchJobRow> find_all(db::Connection& conn, std::optional<std::int64_t> user_id) {
    if (user_id) {
        // A job stored without a user has a NULL user_id, which equals no value, so it appears
        // only in the unfiltered listing.
        return conn.fetch_all<MetadataFetchJobRow>(
            "SELECT * FROM metadata_fetch_jobs WHERE user_id = ? ORDER BY started_at DESC", *user_id);
    }
    return conn.fetch_all<MetadataFetchJobRow>("SELECT * FROM metadata_fetch_jobs ORDER BY started_at DESC");
}

void delete_by_task_id(db::Connection& writer, std::string_view task_id) {
    writer.execute("DELETE FROM metadata_fetch_jobs WHERE task_id = ?", task_id);
}

}  // namespace metadata_job

namespace metadata_proposal {

std::vector<MetadataFetchProposalRow> find_by_task_id(db::Connection& conn, std::string_view task_id) {
    return conn.fetch_all<MetadataFetchProposalRow>(
        "SELECT * FROM metadata_fetch_proposals WHERE task_id = ? ORDER BY book_id", task_id);
}

std::optional<MetadataFetchProposalRow> find_by_id(db::Connection& conn, std::int64_t proposal_id) {
    return conn.fetch_optional<MetadataFetchProposalRow>("SELECT * FROM metadata_fetch_proposals WHERE proposal_id = ?",
                                                         proposal_id);
}

std::vector<std::pair<std::int64_t, std::int64_t>> find_keys_by_task_id(db::Connection& conn, std::string_view task_id,
                                                                        models::enums::FetchedMetadataProposalStatus status) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // Just the two ids are selected, so metadata_json, which may be long, is never loaded. The
    // values are bound in the order of the question marks: task id, then status.
    auto st = conn.prepare(
        "SELECT proposal_id, book_id FROM metadata_fetch_proposals WHERE task_id = ? AND status = ? ORDER BY book_id");
    db::bind_all(*st, task_id, status);
    while (st->step()) {
        const db::Row r = st->row();
        out.emplace_back(r.get<std::int64_t>("proposal_id"), r.get<std::int64_t>("book_id"));
    }
    return out;
}

void set_status(db::Connection& writer, std::int64_t proposal_id, models::enums::FetchedMetadataProposalStatus status,
                std::int64_t reviewer_user_id) {
    // The current status is not part of the condition, so a second decision replaces the first
    // along with its reviewer and time. An id that matches no proposal changes nothing and raises
    // no error.
    writer.execute(
        "UPDATE metadata_fetch_proposals SET status = ?, reviewer_user_id = ?, reviewed_at = datetime('now') "
        "WHERE proposal_id = ?",
        status, reviewer_user_id, proposal_id);
}

}  // namespace metadata_proposal

}  // namespace folioark::core::repository
