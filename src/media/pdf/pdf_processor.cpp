/*
 * Builds a PDF's book metadata from two sources in order of trust. One read of the document yields
 * the page count, the Info values and the raw XMP packet; the Info values fill the result first,
 * then the parsed packet is laid over them. That order matters, since the later source wins field
 * by field. Reading and XMP parsing draw on the same work budget, so together they cannot spend
 * more than one file's allowance.
 */
#include "media/pdf/pdf_processor.hpp"

#include "media/pdf/pdf_reader.hpp"

namespace folioark::media::pdf {
namespace {

template <typename T>
void replace_if_present(std::optional<T>& field, const std::optional<T>& value) {
    // An absent XMP value never clears the field: Info title "A" stays "A" unless the packet has
    // its own title.
    if (value) field = value;
}

// Lists are swapped whole, not merged: authors {A, B} with XMP {C} become {C}.
void replace_if_items(std::vector<std::string>& field, const std::vector<std::string>& items) {
    if (!items.empty()) field = items;
}

}  // namespace

// A field added to XmpMetadata reaches the result only once it has a line here; the page count is
// left alone.
void apply_xmp(processor::ExtractedMetadata& m, const XmpMetadata& x) {
    replace_if_present(m.title, x.title);
    replace_if_present(m.description, x.description);
    replace_if_present(m.publisher, x.publisher);
    replace_if_present(m.language, x.language);
    replace_if_present(m.published_date, x.published_date);
    replace_if_items(m.authors, x.authors);
    replace_if_items(m.categories, x.categories);
    replace_if_present(m.series_name, x.series_name);
    replace_if_present(m.series_number, x.series_number);
    replace_if_present(m.series_total, x.series_total);
    replace_if_present(m.subtitle, x.subtitle);
    replace_if_present(m.isbn_13, x.isbn_13);
    replace_if_present(m.isbn_10, x.isbn_10);
    replace_if_present(m.asin, x.asin);
    replace_if_present(m.google_id, x.google_id);
    replace_if_present(m.goodreads_id, x.goodreads_id);
    replace_if_present(m.hardcover_id, x.hardcover_id);
    replace_if_present(m.hardcover_book_id, x.hardcover_book_id);
    replace_if_present(m.comicvine_id, x.comicvine_id);
    replace_if_present(m.lubimyczytac_id, x.lubimyczytac_id);
    replace_if_present(m.ranobedb_id, x.ranobedb_id);
    replace_if_present(m.amazon_rating, x.amazon_rating);
    replace_if_present(m.goodreads_rating, x.goodreads_rating);
    replace_if_present(m.hardcover_rating, x.hardcover_rating);
    replace_if_present(m.lubimyczytac_rating, x.lubimyczytac_rating);
    replace_if_present(m.ranobedb_rating, x.ranobedb_rating);
    replace_if_items(m.moods, x.moods);
    replace_if_items(m.tags, x.tags);
}

processor::ExtractedMetadata PdfProcessor::extract_metadata(const std::filesystem::path& path) const {
    auto budget = core::budget::WorkBudget::for_file(path, "PDF");
    PdfDocumentInfo info;
    try {
        info = processor::within_budget([&] { return read_pdf_document(path, budget); });
    } catch (const PdfLoadError& e) {
        // The load error's text has already had the file path removed by the reader.
        throw processor::MediaError::parse(std::string("Invalid PDF: ") + e.what());
    }
    processor::ExtractedMetadata out;
    out.page_count = info.page_count;
    out.title = std::move(info.title);
    out.authors = std::move(info.authors);
    out.description = std::move(info.description);
    out.categories = std::move(info.categories);
    out.published_date = std::move(info.published_date);
    if (info.xmp_packet) {
        // A packet that parses to nothing leaves the Info values standing.
        if (auto xmp = processor::within_budget([&] { return parse_xmp(*info.xmp_packet, budget); })) apply_xmp(out, *xmp);
    }
    return out;
}

}  // namespace folioark::media::pdf
