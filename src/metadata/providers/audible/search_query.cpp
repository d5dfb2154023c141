/*
 * Turns a book and a request into keyword text: a title part and an author part are chosen,
 * cleaned separately by clean_search_words and joined by one space.
 */
#include "metadata/providers/audible/search_query.hpp"

#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"

namespace folioark::metadata::providers::audible {

std::string clean_search_words(std::string_view text) {
    static const re2::RE2 separators(R"([^\p{L}\p{M}0-9]+)");
    std::string out;
    std::size_t start = 0;
    // Cuts at ASCII spaces and cleans piece by piece: "Dune: Part-Two" gives "Dune" and "Part
    // Two". Pieces that clean to nothing add no space.
    for (;;) {
        const auto space = text.find(' ', start);
        std::string piece(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        re2::RE2::GlobalReplace(&piece, utils::checked_pattern(separators), " ");
        const std::string_view trimmed = utils::trim(piece);
        if (!trimmed.empty()) {
            if (!out.empty()) out += ' ';
            out += trimmed;
        }
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return out;
}

std::optional<std::string> build_search_query(const BookQuery& book, const FetchMetadataRequest& request) {
    // A title in the request wins even when empty; the file name is then used, not the book's
    // title.
    const std::optional<std::string>& title = request.title ? request.title : book.title;
    std::string title_part;
    if (title && !title->empty()) {
        title_part = clean_search_words(*title);
    } else if (book.file_name) {
        const std::string_view name = *book.file_name;
        // Without a dot, rfind gives npos and substr keeps the whole name.
        title_part = clean_search_words(name.substr(0, name.rfind('.')));
    }
    // An empty request author likewise keeps the book's author out.
    std::optional<std::string> author = request.author;
    if (!author && !book.authors.empty()) author = book.authors.front();
    std::string author_part;
    if (author && !author->empty()) author_part = clean_search_words(*author);
    std::string out = title_part;
    if (!author_part.empty()) {
        if (!out.empty()) out += ' ';
        out += author_part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace folioark::metadata::providers::audible
