#include "api/readers/page_lists.hpp"

#include <fmt/format.h>

namespace folioark::api::readers {

namespace {
// A comic's list of 100,000 pages of long names is a few megabytes: this keeps the lists of
// the comics being read now.
constexpr std::size_t kComicPageListBytes = 32u << 20;
constexpr std::size_t kPdfPageCountBytes = 1u << 20;
}  // namespace

std::optional<std::string> stored_version(const core::repository::book_file::BookFileRow& file) {
    if (!file.object_etag && !file.current_hash) return std::nullopt;
    return fmt::format("{}\n{}\n{}\n{}\n{}", file.id, file.object_key.value_or(""), file.object_etag.value_or(""),
                       file.current_hash.value_or(""), file.file_size_bytes.value_or(-1));
}

PageListCache<std::vector<std::string>>& comic_page_lists() {
    static PageListCache<std::vector<std::string>> kept(kComicPageListBytes);
    return kept;
}

PageListCache<std::uint32_t>& pdf_page_counts() {
    static PageListCache<std::uint32_t> kept(kPdfPageCountBytes);
    return kept;
}

std::size_t page_list_bytes(const std::vector<std::string>& pages) {
    std::size_t bytes = sizeof(pages) + pages.capacity() * sizeof(std::string);
    for (const auto& page : pages) bytes += page.capacity();
    return bytes;
}

}  // namespace folioark::api::readers
