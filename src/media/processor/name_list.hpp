#pragma once
// A list of names a file yields (authors, categories, tags, moods), as its reader reads them.
// A file can name one author 900,000 times in a few kilobytes, or 900,000 different ones, and
// whatever the reader keeps goes on to the bookdrop's stored record and to one catalogue
// statement per name inside the writer's transaction. So the list drops repeats as they come
// and takes no more than the catalogue keeps of one book's list: its bound counts every name
// read, repeats included, so that reading the rest of a list that is past it costs nothing.

#include "core/repository/metadata_bounds.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::processor {

inline constexpr std::size_t max_names_per_list = core::repository::metadata_bounds::max_list_names;

class NameList {
public:
    // Reads one more name: kept unless it repeats one already held. False once the list has
    // read its bound; the reader then stops offering.
    bool add(std::string_view name);
    // Whether the list has read its bound: what remains of the file's list is not read.
    bool full() const { return read_ >= max_names_per_list; }
    bool empty() const { return names_.empty(); }
    const std::vector<std::string>& names() const { return names_; }
    std::vector<std::string> take() { return std::move(names_); }

private:
    std::vector<std::string> names_;
    std::size_t read_ = 0;
};

// The first names of `names` as a NameList reads them: repeats dropped, at most the bound read.
std::vector<std::string> bounded_names(const std::vector<std::string>& names);

}  // namespace folioark::media::processor
