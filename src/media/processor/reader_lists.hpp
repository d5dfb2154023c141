#pragma once
// Every list of names a book file's reader yields, with where in the file it is read and how
// many names it may hold. Each reader reads its lists through a NameList, so a list holds no
// repeats and stops at its bound however much of it the file holds; an audio tag names one
// artist and one genre.

#include "media/processor/name_list.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace folioark::media::processor {

struct ReaderList {
    std::string_view format;  // the file kind, as the readers' own names say it
    std::string_view list;    // the ExtractedMetadata member
    std::string_view source;  // where the reader finds the names
    std::size_t bound;
};

inline constexpr std::array<ReaderList, 19> reader_lists{{
    {"EPUB", "authors", "dc:creator, by role or refinement", max_names_per_list},
    {"EPUB", "categories", "dc:subject", max_names_per_list},
    {"EPUB", "moods", "calibre:user_metadata #moods", max_names_per_list},
    {"EPUB", "tags", "calibre:user_metadata #extra_tags", max_names_per_list},
    {"FB2", "authors", "title-info author", max_names_per_list},
    {"FB2", "categories", "title-info genre and keywords", max_names_per_list},
    {"MOBI", "authors", "EXTH 100", max_names_per_list},
    {"MOBI", "categories", "EXTH 105, split at , and ;", max_names_per_list},
    {"ComicInfo", "authors", "Writer, split at , and ;", max_names_per_list},
    {"ComicInfo", "categories", "Genre, split at , and ;", max_names_per_list},
    {"ComicInfo", "tags", "Tags, split at , and ;", max_names_per_list},
    {"Audio", "authors", "album artist, else track artist", 1},
    {"Audio", "categories", "genre", 1},
    {"PDF", "authors", "Info /Author, split at , ; & and", max_names_per_list},
    {"PDF", "categories", "Info /Keywords, split at , and ;", max_names_per_list},
    // An XMP list replaces the Info dictionary's; each is its Bag or Seq items, else the
    // element's own text split at , and ;.
    {"PDF XMP", "authors", "dc:creator", max_names_per_list},
    {"PDF XMP", "categories", "dc:subject", max_names_per_list},
    {"PDF XMP", "moods", "folioark moods", max_names_per_list},
    {"PDF XMP", "tags", "folioark tags", max_names_per_list},
}};

}  // namespace folioark::media::processor
