#pragma once
// The generated catalogue of the query and browse benchmarks: two libraries (the second an
// audiobook library holding every fifth book), titles made of fifty words, 20,000 authors,
// 40 genres, 300 tags, 20 moods, 8,000 series, ten languages, one book file each, and a
// reading state for the given user on about every tenth book. Written through the
// repositories in one transaction, with a fixed seed, so every run sees the same books.

#include "core/db/connection.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/metadata_relations.hpp"
#include "core/repository/user_book_progress.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <tuple>

namespace folioark::bench {

inline constexpr const char* words[] = {
    "river", "shadow", "empire", "garden", "winter", "glass", "iron", "silver", "storm", "harbor", "crown", "forest",
    "mirror", "ember", "tide", "stone", "valley", "song", "night", "dawn", "ash", "star", "wolf", "raven", "sea", "fire",
    "city", "road", "ghost", "dream", "blood", "light", "north", "south", "queen", "king", "thief", "house", "lantern",
    "orchard", "desert", "island", "bridge", "tower", "engine", "clock", "paper", "salt", "honey", "thorn"};
inline constexpr const char* languages[] = {"en", "en", "en", "en", "fr", "de", "es", "it", "nl", "da"};

inline void fill_catalogue(core::db::Connection& c, int books, std::int64_t user) {
    using namespace folioark::core;
    std::mt19937 rng(20261217);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    c.execute("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book'), (2, 'Audio', 'book')");
    c.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books'), (2, 2, '/audio')");
    namespace rel = repository::book_metadata;
    namespace ubp = repository::user_book_progress;
    constexpr int word_count = static_cast<int>(std::size(words));
    c.transaction([&](db::Connection& tx) {
        for (int i = 0; i < books; ++i) {
            const int library = i % 5 == 0 ? 2 : 1;
            const std::string added = fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:00", 10 + pick(15), 1 + pick(12),
                                                  1 + pick(28), pick(24), pick(60));
            tx.execute("INSERT INTO book (library_id, library_path_id, added_on, metadata_match_score) VALUES (?, ?, ?, ?)",
                       library, library, added, static_cast<double>(pick(101)));
            const std::int64_t book = tx.last_insert_rowid();
            const std::string title = fmt::format("The {} of {} {}", words[pick(word_count)], words[pick(word_count)], i);
            const bool in_series = pick(3) == 0;
            tx.execute(
                "INSERT INTO book_metadata (book_id, title, subtitle, series_name, series_number, language, publisher, "
                "published_date, page_count, age_rating, amazon_rating, search_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                book, title, fmt::format("A {} story", words[pick(word_count)]),
                in_series ? std::optional<std::string>(fmt::format("Series {}", pick(8000))) : std::nullopt,
                in_series ? std::optional<double>(1 + pick(12)) : std::nullopt, languages[pick(10)],
                fmt::format("Publisher {}", pick(400)), fmt::format("{}-{:02}-01", 1900 + pick(125), 1 + pick(12)),
                40 + pick(1200), pick(4) == 0 ? std::optional<std::int64_t>(pick(19)) : std::nullopt,
                1.0 + pick(40) / 10.0, title);
            rel::replace_relation(tx, book, rel::RelationKind::Authors, {fmt::format("Author {}", pick(20000))});
            rel::replace_relation(tx, book, rel::RelationKind::Categories,
                                  {fmt::format("Genre {}", pick(40)), fmt::format("Genre {}", pick(40))});
            rel::replace_relation(tx, book, rel::RelationKind::Tags,
                                  {fmt::format("tag-{}", pick(300)), fmt::format("tag-{}", pick(300)), fmt::format("tag-{}", pick(300))});
            if (pick(3) == 0) rel::replace_relation(tx, book, rel::RelationKind::Moods, {fmt::format("mood-{}", pick(20))});
            const std::string file = fmt::format("book-{}.epub", i);
            repository::book_file::create(tx, {.book_id = book, .file_name = file, .file_sub_path = "",
                                               .book_type = library == 2 ? "AUDIOBOOK" : (pick(4) == 0 ? "PDF" : "EPUB"),
                                               .file_size_kb = 100 + pick(900000)});
            if (pick(10) == 0) {
                using RS = models::enums::ReadStatus;
                ubp::set_read_status(tx, user, book, pick(2) ? RS::Read : RS::Reading);
            }
        }
    });
    c.execute("ANALYZE");
}

// A catalogue written in one transaction leaves all its pages in the write-ahead log, where every
// read looks them up instead of reading the file's mapping; a server folds the log back into the
// file with its periodic checkpoint, so the benchmarks measure after doing the same.
inline void fold_log(core::db::Connection& c) {
    c.fetch_one<std::tuple<std::int64_t, std::int64_t, std::int64_t>>("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace folioark::bench
