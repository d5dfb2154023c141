// The parts of the follow-up on a book's files that decide names: the catalogue location a
// naming pattern gives a file, and the extension of a write-back's working copy.

#include "service/metadata_update/post_update.hpp"
#include "service/metadata_update/write_back.hpp"

#include "support/process.hpp"

#include <fstream>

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

// Titles, authors and patterns from users or providers never lead a file out of its library's
// folder: no absolute folder, no "." or ".." component, no "/" inside the name.
TEST(PostUpdate, LocationsStayInsideTheLibraryFolder) {
    struct Case {
        const char* why;
        std::string title;
        std::string author;
        std::string pattern;
    };
    for (const Case& c : {
             Case{"a climbing title", "../../x", "Ann", "{authors}/{title}"},
             Case{"slashes in the title", "a/b/c", "Ann", "{authors}/{title}"},
             Case{"a climbing author", "Tide", "../..", "{authors}/{title}"},
             Case{"an author of dots", "Tide", "..", "{authors}/{title}"},
             Case{"a climbing pattern", "Tide", "Ann", "../../{authors}/{title}"},
             Case{"an absolute pattern", "Tide", "Ann", "/etc/{title}"},
             Case{"dots between the parts", "Tide", "Ann", "{authors}/./../{title}"},
         }) {
        PostUpdateInput input;
        input.metadata.title = c.title;
        input.authors = {c.author};
        const auto at = location_by_pattern(input, c.pattern, "scan01.epub", false);
        EXPECT_EQ(at.file_name.find('/'), std::string::npos) << c.why << ": " << at.file_name;
        EXPECT_NE(at.file_name, "..") << c.why;
        EXPECT_FALSE(at.file_sub_path.starts_with("/")) << c.why << ": " << at.file_sub_path;
        const std::string parts = "/" + at.file_sub_path + "/";
        EXPECT_EQ(parts.find("/../"), std::string::npos) << c.why << ": " << at.file_sub_path;
        EXPECT_EQ(parts.find("/./"), std::string::npos) << c.why << ": " << at.file_sub_path;
    }
}

// Values that clean to nothing must not leave a name that is all extension (".m4b"): its type
// could no longer be told from it, by the streams or by the writers. The file keeps its own stem,
// or is "Untitled" where its own name is all extension too.
TEST(PostUpdate, ANameThatCleansToNothingKeepsTheFilesStem) {
    struct Case {
        const char* why;
        std::string title;
        std::string author;
        std::string pattern;
        std::string current;
        FileLocation location;
    };
    for (const Case& c : {
             Case{"symbols only, in folder and name", "***", "???", "{authors}/{title}", "Old.m4b", {"Old.m4b", ""}},
             Case{"symbols only in the name", "***", "Ann Example", "{authors}/{title}", "Old.m4b", {"Old.m4b", "Ann Example"}},
             Case{"dots only", "...", "Ann Example", "{title}", "scan01.epub", {"scan01.epub", ""}},
             Case{"dots only, in a folder", "....", "Ann Example", "{authors}/{title}", "scan01.epub",
                  {"scan01.epub", "Ann Example"}},
             Case{"a current name that is all extension", "***", "???", "{title}", ".m4b", {"Untitled.m4b", ""}},
         }) {
        PostUpdateInput input;
        input.book_id = 4;
        input.metadata.title = c.title;
        input.authors = {c.author};
        EXPECT_EQ(location_by_pattern(input, c.pattern, c.current, false), c.location) << c.why;
    }
}

TEST(PostUpdate, WritebackExtension) {
    struct Case {
        const char* name;
        const char* extension;
    };
    for (const Case& c : {Case{"Book.EPUB", "epub"}, Case{"a/b/Book.pdf", "pdf"}, Case{"noext", "bin"}, Case{".m4b", "m4b"},
                          Case{"trailing.", "bin"}, Case{"..", "bin"}}) {
        EXPECT_EQ(writeback_extension(c.name), c.extension) << c.name;
    }
}

// A failed write-back leaves its copy and the writer's sibling (book.epub.tmp beside the copy
// book.epub); both carry the run's stem and both go, while another run's files stay.
TEST(PostUpdate, WritebackCleanupTakesTheWritersSiblingToo) {
    folioark::testing::TempDir dir;
    for (const char* name : {"3f2a.epub", "3f2a.epub.tmp", "3f2a.cbz.tmp", "3f2ab.epub", "9c1d.epub"})
        std::ofstream(dir.path() / name) << "x";
    remove_writeback_files(dir.path(), "3f2a");
    for (const char* gone : {"3f2a.epub", "3f2a.epub.tmp", "3f2a.cbz.tmp"}) EXPECT_FALSE(std::filesystem::exists(dir.path() / gone)) << gone;
    for (const char* kept : {"3f2ab.epub", "9c1d.epub"}) EXPECT_TRUE(std::filesystem::exists(dir.path() / kept)) << kept;
}

}  // namespace
}  // namespace folioark::service::metadata_update
