/*
 * Sorts a caught exception by its dynamic type and turns a fault of the file into a client error.
 * throw_if_unreadable asks unreadable_reason for the text and passes it to unreadable_file; if it
 * returns, the original exception is still the caller's to handle.
 */
#include "service/content/unreadable_file.hpp"

#include "core/budget/work_budget.hpp"
#include "media/audio/tagged_file.hpp"
#include "media/cbx/cbx_archive.hpp"
#include "media/pdf/pdf_outline.hpp"
#include "media/pdf/pdf_reader.hpp"
#include "media/processor/media_error.hpp"
#include "media/readers/comic_pages.hpp"
#include "media/readers/epub_package.hpp"
#include "media/zip/zip_archive.hpp"

#include <fmt/format.h>

namespace folioark::service::content {

core::ApiError unreadable_file(std::string_view file_name, std::string_view reason) {
    return core::ApiError::bad_request(fmt::format("Could not read {}: {}", file_name, reason));
}

std::optional<std::string> unreadable_reason(const std::exception& error) {
    namespace readers = media::readers;
    // A page number past the end is the request's, not the file's.
    if (dynamic_cast<const readers::ComicPageNotFound*>(&error)) return std::nullopt;
    if (const auto* entry = dynamic_cast<const readers::EpubEntryError*>(&error)) {
        // Other kinds leave here, before a base class in the list below could match them.
        if (entry->kind() != readers::EpubEntryError::Kind::Unreadable) return std::nullopt;
        return std::string(entry->what());
    }
    // These casts match derived classes too, so the narrower cases above have to be tested first.
    if (dynamic_cast<const readers::ComicPageError*>(&error) || dynamic_cast<const readers::EpubParseError*>(&error) ||
        dynamic_cast<const media::pdf::PdfOpenError*>(&error) || dynamic_cast<const media::pdf::PdfLoadError*>(&error) ||
        dynamic_cast<const media::audiobook::AudioReadError*>(&error) ||
        dynamic_cast<const media::processor::MediaError*>(&error) || dynamic_cast<const media::zip::ZipError*>(&error) ||
        dynamic_cast<const media::cbx_archive::ArchiveError*>(&error) ||
        dynamic_cast<const core::budget::BudgetExceeded*>(&error)) {
        // Copied, because what() points into storage the exception owns.
        return std::string(error.what());
    }
    return std::nullopt;
}

void throw_if_unreadable(const std::exception& error, std::string_view file_name) {
    // Tests the optional, not its text: an empty reason still throws.
    if (auto reason = unreadable_reason(error)) throw unreadable_file(file_name, *reason);
}

}  // namespace folioark::service::content
