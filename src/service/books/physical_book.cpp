/*
 * Builds a catalogue entry without files by writing the book row first, then the title,
 * descriptive fields and relations under its new id. Optional input that is absent leads to no
 * write of its own, and the cover address is left to the caller.
 */
#include "service/books/physical_book.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/book_metadata_apply.hpp"
#include "core/repository/library_path.hpp"
#include "core/repository/metadata_relations.hpp"

namespace folioark::service::books {

namespace repo = core::repository;
namespace bm = core::repository::book_metadata;

std::int64_t insert_physical_book(db::Connection& c, const NewPhysicalBook& r) {
    const auto paths = repo::library_path::find_by_library(c, r.library_id);
    // Must come before front() below, which is undefined on an empty vector.
    if (paths.empty()) throw ApiError::bad_request("Library has no paths configured");
    const std::int64_t id = repo::book::create(c, r.library_id, paths.front().id).id;
    repo::book::set_physical(c, id, true);
    bm::set_title(c, id, r.title);

    // One value present is enough to write; the others are then passed on as empty optionals.
    if (r.isbn || r.description || r.publisher || r.published_date || r.language || r.page_count) {
        bm::ExtractedFields fields{};
        fields.description = r.description;
        fields.publisher = r.publisher;
        fields.published_date = r.published_date;
        fields.language = r.language;
        // Whatever its length: the form has one ISBN field, and the catalogue's search and
        // duplicate checks read the ISBN-13 column.
        fields.isbn_13 = r.isbn;
        fields.page_count = r.page_count;
        bm::apply_extracted_fields(c, id, fields);
    }
    // An empty list is treated like an absent one: no relation write is made.
    if (r.authors && !r.authors->empty()) bm::replace_relation(c, id, bm::RelationKind::Authors, *r.authors);
    if (r.categories && !r.categories->empty()) bm::replace_relation(c, id, bm::RelationKind::Categories, *r.categories);
    return id;
}

}  // namespace folioark::service::books
