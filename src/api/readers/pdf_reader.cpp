// The PDF reader's two facts: the page count and the outline with the page of each entry.
// The reader renders the document itself from the content endpoint.

#include "api/auth/access.hpp"
#include "api/readers/page_lists.hpp"
#include "api/readers/reader_files.hpp"
#include "api/readers/readers.hpp"
#include "api/readers/records.hpp"
#include "media/pdf/pdf_outline.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::readers {
namespace {

namespace pdf = folioark::media::pdf;
using core::models::enums::BookFileType;

// What both handlers need once the PDF is local. An empty `version` means the row cannot tell one
// stored version from another, so nothing is kept for it and each page count request opens the
// file again.
struct PdfFile {
    std::filesystem::path path;
    std::string file_name;
    std::optional<std::string> version;
};

// Access is checked before the lookup and the local copy, so a refused caller causes neither.
runtime::Task<PdfFile> find_pdf_file(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto chosen = co_await find_reader_file(state, book_id, BookFileType::Pdf, "No PDF file found for this book");
    PdfFile out;
    out.path = co_await local_copy(state, caller.user_id, chosen.file);
    out.file_name = chosen.file.file_name;
    out.version = stored_version(chosen.file);
    co_return out;
}

// Calls itself for each item's children, keeping order and nesting; an item without children gets
// an empty list, which ends the recursion.
std::vector<PdfOutlineItemDto> outline_dto(const std::vector<pdf::PdfOutlineItem>& items) {
    std::vector<PdfOutlineItemDto> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back({item.title, item.page, outline_dto(item.children)});
    return out;
}

}  // namespace

void PdfOutlineItemCodec::read(json::TextReader& r, PdfOutlineItemDto& out) const {
    json::RecordCodec<PdfOutlineItemDto>{}.read(r, out);
}
void PdfOutlineItemCodec::write(json::Writer& w, const PdfOutlineItemDto& value) const {
    json::RecordCodec<PdfOutlineItemDto>{}.write(w, value);
}

// Nothing is kept here: each request parses the document again. The job borrows `file` from this
// coroutine's frame, so it must be awaited before the handler returns.
runtime::Task<http::Response> get_pdf_info(http::Request& req, const Caller& caller) {
    const auto file = co_await find_pdf_file(req, caller);
    auto job = [&file] { return pdf::read_pdf_info(file.path); };
    const auto info = co_await as_file_work<pdf::PdfOpenError>(std::move(job), "PDF parse error", file.file_name, work_for(req, caller));
    co_return http::Response::json(200, json::write_json(PdfInfoDto{info.page_count, outline_dto(info.outline)}));
}

runtime::Task<http::Response> get_pdf_pages(http::Request& req, const Caller& caller) {
    const auto file = co_await find_pdf_file(req, caller);
    // Kept per stored version of the file: a reader asks for it on every page.
    auto count_pages = [&file] { return pdf::count_pages(file.path); };
    // `BudgetExceeded` fills the `TooLarge` slot because a PDF has no page limit error of its own
    // here: going past the budget is the one refusal kept, and other failures are tried again on
    // the next request. The count is copied out of the shared value, so dropping the entry later
    // does not matter.
    const std::uint32_t count = *co_await kept_listing<pdf::PdfOpenError, core::budget::BudgetExceeded>(
        pdf_page_counts(), file.version, std::move(count_pages), "PDF parse error", file.file_name, work_for(req, caller));
    std::vector<PdfPage> pages(count);
    // Page numbers start at 1: a count of 3 gives 1, 2, 3, and a count of 0 an empty array.
    for (std::uint32_t i = 0; i < count; ++i) pages[i].page_number = i + 1;
    co_return http::Response::json(200, json::write_json(pages));
}

}  // namespace folioark::api::readers
