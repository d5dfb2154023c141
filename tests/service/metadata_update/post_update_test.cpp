// The parts of the follow-up on a book's files that decide names: the catalogue location a
// naming pattern gives a file, and the extension of a write-back's working copy.

#include "service/metadata_update/post_update.hpp"

#include <gtest/gtest.h>

namespace folioark::service::metadata_update {
namespace {

TEST(PostUpdate, LocationByPattern) {
    PostUpdateInput input;
    input.metadata.title = "Blue River";
    input.authors = {"Ann Example"};
    struct Case {
        const char* why;
        std::string pattern;
        std::string current;
        FileLocation location;
    };
    for (const Case& c : {
             Case{"the built-in pattern: author folder, title name, the file's extension", "{authors}/{title}",
                  "scan01.epub", {"Blue River.epub", "Ann Example"}},
             Case{"no folder in the pattern leaves the folder empty", "{title}", "scan01.epub", {"Blue River.epub", ""}},
             Case{"an empty pattern keeps the current name", "", "scan01.epub", {"scan01.epub", ""}},
         }) {
        EXPECT_EQ(location_by_pattern(input, c.pattern, c.current, false), c.location) << c.why;
    }
}

TEST(PostUpdate, WritebackExtension) {
    struct Case {
        const char* name;
        const char* extension;
    };
    for (const Case& c : {Case{"Book.EPUB", "epub"}, Case{"a/b/Book.pdf", "pdf"}, Case{"noext", "bin"}, Case{".epub", "bin"},
                          Case{"trailing.", "bin"}, Case{"..", "bin"}}) {
        EXPECT_EQ(writeback_extension(c.name), c.extension) << c.name;
    }
}

}  // namespace
}  // namespace folioark::service::metadata_update
