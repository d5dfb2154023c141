/*
 * Pins down how a naming pattern and a book's metadata become a relative path, and how a file is
 * then moved. Most tests start from one sample book, change a field or two, and compare either the
 * finished path or a single placeholder value. The path tests cover optional blocks, modifiers,
 * cleaning, length cuts and dots at the start of names. The move tests work on real files in a
 * scratch folder of their own and also try a move between file systems.
 */
#include "media/naming/naming.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace folioark::media::naming {
namespace {

// Returns a fresh book each time, so a test can change its copy freely. Two authors, a one-digit
// series number and a full date make joining, zero padding and year extraction visible in the
// results.
NamingMetadata quillwright() {
  NamingMetadata m;
  m.title = "The Quillwright of Varn";
  m.subtitle = "A Novel";
  m.authors = std::vector<std::string>{"Mira Tallow", "Oskar Venn"};
  m.published_date = "2019-04-02";
  m.series_name = "Tidewater Ledgers";
  m.series_number = 2;
  m.language = "en";
  m.publisher = "Gullwing Press";
  return m;
}

// Supplies the extension that is added to file names, and its stem stands in when the title is
// missing or comes out empty.
constexpr const char* kCurrent = "quillwright_v2.epub";

// Twelve-character author names: "Author 00 xy" ...
std::string fmt_name(int i) {
  // Holds for i from 0 to 99: 7 gives "Author 07 xy". The fixed width lets the author-list test
  // work out its length by hand.
  return "Author " + std::string(1, char('0' + i / 10)) + std::string(1, char('0' + i % 10)) + " xy";
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct PatternCase {
  const char* name;
  const char* pattern;
  const char* expected;
};

class PatternTable : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTable, GivesTheExpectedPath) {
  const auto& c = GetParam();
  EXPECT_EQ(apply_naming_pattern(quillwright(), c.pattern, kCurrent, false), c.expected);
}

// A block in angle brackets disappears when a placeholder in it has no value or is unknown, while
// an unknown placeholder outside a block stays as text. Blocks do not nest: the first closing
// bracket ends the block, so the inner opening bracket and the last closing one in the nested case
// come out as plain text. Only the extension placeholder without a modifier stops the extension
// from being added, which is why the upper-case form ends in ".EPUB.epub".
INSTANTIATE_TEST_SUITE_P(
    Naming, PatternTable,
    ::testing::Values(
        PatternCase{"series_and_index_blocks", "{authors}/<{series}/><{seriesIndex} - >{title}",
                    "Mira Tallow, Oskar Venn/Tidewater Ledgers/02 - The Quillwright of Varn.epub"},
        PatternCase{"sort_modifier", "{authors:sort}/{title}", "Tallow, Mira/The Quillwright of Varn.epub"},
        PatternCase{"initial_and_upper", "{authors:initial}/{title:upper}", "T/THE QUILLWRIGHT OF VARN.epub"},
        PatternCase{"initial_of_title", "{title:initial}", "T.epub"},
        PatternCase{"first_author", "{authors:first}", "Mira Tallow.epub"},
        PatternCase{"lower", "{title:lower}", "the quillwright of varn.epub"},
        PatternCase{"pattern_text_not_cleaned", "{title}: {subtitle}", "The Quillwright of Varn: A Novel.epub"},
        PatternCase{"unknown_placeholder_kept", "{bogus} {title}", "{bogus} The Quillwright of Varn.epub"},
        PatternCase{"unknown_placeholder_empties_block", "<{bogus} >{title}", "The Quillwright of Varn.epub"},
        PatternCase{"explicit_extension_not_doubled", "{title}.{extension}", "The Quillwright of Varn.epub"},
        PatternCase{"current_filename", "{currentFilename}", "quillwright_v2.epub"},
        PatternCase{"blank_pattern_keeps_name", "   ", "quillwright_v2.epub"},
        PatternCase{"empty_pattern_keeps_name", "", "quillwright_v2.epub"},
        PatternCase{"parent_step_dropped", "{authors}/../{title}", "Mira Tallow, Oskar Venn/The Quillwright of Varn.epub"},
        PatternCase{"leading_slash_dropped", "/{title}", "The Quillwright of Varn.epub"},
        PatternCase{"trailing_slash_keeps_the_file_stem", "{title}/", "The Quillwright of Varn/quillwright_v2.epub"},
        PatternCase{"nested_block_is_text", "<{series}<, {seriesIndex}>>", "Tidewater Ledgers<, 02>.epub"},
        PatternCase{"year", "{year} - {title}", "2019 - The Quillwright of Varn.epub"},
        PatternCase{"modifier_case_sensitive", "{title:UPPER}", "The Quillwright of Varn.epub"},
        PatternCase{"unclosed_brace_is_text", "{title", "{title.epub"},
        PatternCase{"unclosed_block_runs_to_end", "{title}<{series}", "The Quillwright of VarnTidewater Ledgers.epub"},
        PatternCase{"modifier_written_extension_counts_absent", "{title}.{extension:upper}",
                    "The Quillwright of Varn.EPUB.epub"},
        PatternCase{"backslash_and_control_in_pattern_removed", "a\\b/{title}\x01",
                    "ab/The Quillwright of Varn.epub"},
        PatternCase{"dot_folder_dropped", "./{title}", "The Quillwright of Varn.epub"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Naming, BlocksFallBackWithoutSeries) {
  auto m = quillwright();
  m.series_name.reset();
  m.series_number.reset();
  // The slash and the dash sit inside the blocks, so they vanish with the missing series and leave
  // no empty folder or stray separator.
  EXPECT_EQ(apply_naming_pattern(m, "{authors}/<{series}/><{seriesIndex} - >{title}", kCurrent, false),
            "Mira Tallow, Oskar Venn/The Quillwright of Varn.epub");
  // Text after the bar is used when the part before it has no value.
  EXPECT_EQ(apply_naming_pattern(m, "<{series}|Standalone>/{title}", kCurrent, false),
            "Standalone/The Quillwright of Varn.epub");
}

TEST(Naming, SortFormAuthorIsSplitBeforeTheNameIsRead) {
  auto m = quillwright();
  m.authors = std::vector<std::string>{"Tallow, Mira"};
  // The comma splits the single entry into "Tallow" and "Mira", so the first author is "Tallow",
  // and with one word left the sort form has nothing to turn round.
  EXPECT_EQ(apply_naming_pattern(m, "{authors:first}", kCurrent, false), "Tallow.epub");
  EXPECT_EQ(apply_naming_pattern(m, "{authors:sort}", kCurrent, false), "Tallow.epub");
}

TEST(Naming, TitleFallsBackToStemAndIsCleaned) {
  auto m = quillwright();
  m.title.reset();
  EXPECT_EQ(apply_naming_pattern(m, "{title}", kCurrent, false), "quillwright_v2.epub");
  m.title = "What? Why: Because/Now";
  // Unsafe characters are removed rather than replaced by a blank, so a slash in a title joins two
  // words and cannot open a new folder.
  EXPECT_EQ(build_naming_values(m, kCurrent, false).at("title"), "What Why BecauseNow");
}

TEST(Naming, SeriesIndexForms) {
  // The whole part is padded to two digits and the fraction kept: 2.3 gives "02.3", while 123 is
  // not shortened. Negative, infinite and NaN numbers give an empty value.
  const std::pair<double, const char*> cases[] = {
      {1.5, "01.5"}, {0, "00"}, {12, "12"}, {123, "123"}, {2.3, "02.3"}, {10.25, "10.25"},
      {0.5, "00.5"}, {-1, ""}, {std::numeric_limits<double>::infinity(), ""},
      {std::numeric_limits<double>::quiet_NaN(), ""}};
  for (auto [number, text] : cases) {
    auto m = quillwright();
    m.series_number = number;
    EXPECT_EQ(build_naming_values(m, kCurrent, false).at("seriesIndex"), text) << number;
  }
  auto m = quillwright();
  m.series_number = -1;
  // An empty index counts as missing, so its block goes together with the dash.
  EXPECT_EQ(apply_naming_pattern(m, "<{seriesIndex} - >{title}", kCurrent, false),
            "The Quillwright of Varn.epub");
}

TEST(Naming, YearNeedsFourLeadingDigits) {
  // The first element fixes the pair type, to which the plain braced ones are converted.
  for (auto [date, year] : {std::pair{"2019-04-02", "2019"}, {"c. 1999", ""}, {"99", ""}}) {
    auto m = quillwright();
    m.published_date = date;
    EXPECT_EQ(build_naming_values(m, kCurrent, false).at("year"), year);
  }
}

TEST(Naming, ManyAuthorsAreShortenedWithEtAl) {
  auto m = quillwright();
  std::vector<std::string> authors;
  for (int i = 0; i < 20; ++i) authors.push_back(fmt_name(i));
  m.authors = authors;
  std::string expected;
  for (int i = 0; i < 12; ++i) expected += (i ? ", " : "") + authors[i];
  // Twelve names of 12 bytes and eleven separators of 2 make 144 + 22 = 166. The assertion checks
  // the test's own arithmetic before the result is compared; all twenty names would take 278.
  ASSERT_EQ(expected.size(), 166u);
  EXPECT_EQ(build_naming_values(m, kCurrent, false).at("authors"), expected + " et al.");
}

// A folder-based book gets no extension, and without a title the whole current name is used.
TEST(Naming, FolderBasedAudiobook) {
  auto m = quillwright();
  m.title.reset();
  EXPECT_EQ(apply_naming_pattern(m, "{authors:first}/{title}", "Quillwright Audio", true),
            "Mira Tallow/Quillwright Audio");
  m.title = "Ends with dots...";
  // With no extension to add, dots at the end of the name are kept.
  EXPECT_EQ(apply_naming_pattern(m, "{title}", "Quillwright Audio", true), "Ends with dots...");
  m.title = "..";
  // A last component of dots alone is dropped here, whereas a file-based name would fall back to
  // the current stem.
  EXPECT_EQ(apply_naming_pattern(m, "x/{title}", "Quillwright Audio", true), "x");
}

TEST(Naming, LongLastComponentsAreCut) {
  auto m = quillwright();
  m.title = std::string(200, 't');
  m.subtitle = std::string(200, 's');
  auto path = apply_naming_pattern(m, "{title}{subtitle}", kCurrent, false);
  // The 400 bytes of title and subtitle are cut to 240, which leaves room for the five bytes of
  // ".epub" within 245.
  EXPECT_EQ(path.size(), 245u);
  EXPECT_EQ(path.substr(240), ".epub");

  // A "." followed by more than 50 bytes is no extension worth keeping: the whole name is cut.
  m.subtitle = std::string(59, 's');
  auto long_ext = apply_naming_pattern(m, "{title}.{subtitle}", "no_extension", false);
  // The current name has no extension to add, so the 260 bytes are cut straight to 245: 200 + 1 +
  // 44.
  EXPECT_EQ(long_ext, std::string(200, 't') + "." + std::string(44, 's'));
}

TEST(Naming, CutsNeverSplitACharacter) {
  auto m = quillwright();
  m.title = std::string(199, 'a') + "\xC3\xA9";  // 201 bytes, the last character two bytes wide
  // A cut at 200 bytes would fall inside the last character, so the whole character goes and 199
  // bytes remain.
  EXPECT_EQ(build_naming_values(m, kCurrent, false).at("title"), std::string(199, 'a'));
}

TEST(Naming, CurrentFilenameCannotStepOut) {
  // Slashes in the current name still separate folders, unlike those in a title, but the parent
  // steps are dropped.
  EXPECT_EQ(apply_naming_pattern(quillwright(), "{currentFilename}", "../../etc/passwd", false), "etc/passwd");
  // Nothing usable is left of this name, so the result can be an empty path.
  EXPECT_EQ(apply_naming_pattern(quillwright(), "", "..", false), "");
}

TEST(Naming, NoNameAPatternMakesStartsWithADot) {
  struct Case {
    const char* title;
    const char* pattern;
    bool folder_based;
    const char* expected;
  };
  // The rule covers dots from the title as well as from the pattern, and folders as well as the
  // last component. In the last row the "." and ".." steps are dropped and ".Tale" loses its dot,
  // which leaves "Tale".
  const Case cases[] = {
      {"../../etc/Escape: A Tale", "{title}", false, "etcEscape A Tale.epub"},
      {".hidden", "{title}", false, "hidden.epub"},
      {". dotspace", "{title}", false, "dotspace.epub"},  // nor with a blank where the dot was
      {"Tale", "{authors:first}/. {title}", false, "Mira Tallow/Tale.epub"},
      {"...", "{authors:first}/{title}/x", false, "Mira Tallow/x.epub"},  // a folder of dots alone goes
      {"...", "{title}", false, "quillwright_v2.epub"},  // the extension alone keeps the file's stem
      {"Tale", ".config/{title}", false, "config/Tale.epub"},
      {"Tale", "{authors:first}/.{title}", false, "Mira Tallow/Tale.epub"},
      {"..Tale", "x/{title}", true, "x/Tale"},
      {"Tale", "./../.{title}/.", true, "Tale"},
  };
  for (const auto& c : cases) {
    auto m = quillwright();
    m.title = c.title;
    const auto path = apply_naming_pattern(m, c.pattern, kCurrent, c.folder_based);
    EXPECT_EQ(path, c.expected) << c.title << " with " << c.pattern;
  }
  EXPECT_EQ(apply_naming_pattern(quillwright(), "{currentFilename}", ".Quillwright.epub", false), "Quillwright.epub");
}

TEST(Naming, UpperUsesFullCaseMapping) {
  auto m = quillwright();
  m.title = "straße";
  // The sharp s has no single capital in full case mapping and becomes "SS", so the name gains a
  // letter.
  EXPECT_EQ(apply_naming_pattern(m, "{title:upper}", kCurrent, false), "STRASSE.epub");
}

TEST(SanitizeComponent, RemovesUnsafeAndFoldsWhitespace) {
  // Tabs and newlines fold into one blank with the spaces around them, while other controls are
  // deleted. The em-space literal is split before its "b" because b is a hex digit and would be
  // read as part of the escape.
  const std::pair<const char*, const char*> cases[] = {
      {"a*b?c", "abc"}, {"  a \t\n b  ", "a b"}, {"x\xC2\x85y", "xy"},  // U+0085 is a control
      {"a\xE2\x80\x83\xE2\x80\x83" "b", "a b"},                           // em spaces
      {"{braces}.dots", "{braces}.dots"}, {"a\\b|c\"d<e>f:g/h", "abcdefgh"}};
  for (auto [in, out] : cases) EXPECT_EQ(sanitize_component(in), out) << in;
}

class MoveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("naming-move-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(MoveFile, RenamesWithinOneFileSystem) {
  auto src = dir_ / "a.epub";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // move.
  std::ofstream(src) << "book";
  // The result is an error value: false means the move succeeded.
  ASSERT_FALSE(move_file(src, dir_ / "b.epub"));
  EXPECT_FALSE(std::filesystem::exists(src));
  std::ifstream in(dir_ / "b.epub");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "book");
}

TEST_F(MoveFile, MissingDestinationFolderLeavesSourceInPlace) {
  auto src = dir_ / "a.epub";
  std::ofstream(src) << "book";
  // The destination folder is not created on demand; the move reports an error and the source
  // stays where it was.
  EXPECT_TRUE(move_file(src, dir_ / "missing" / "b.epub"));
  EXPECT_TRUE(std::filesystem::exists(src));
}

TEST_F(MoveFile, CopiesAcrossFileSystems) {
  // /dev/shm is a tmpfs on Debian; skip where it is the same device as the temp directory.
  std::filesystem::path shm = "/dev/shm";
  // The keyword struct is needed because the function of the same name hides the type.
  struct stat a {}, b {};
  // Equal device numbers mean a plain rename would do, and the copying path would go untested.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  auto src = shm / ("naming-move-" + std::to_string(::getpid()));
  std::ofstream(src) << "book";
  // Owner-only access differs from the mode a new file usually gets, so the check below shows that
  // the copy carried the permissions over.
  std::filesystem::permissions(src, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_FALSE(move_file(src, dir_ / "b.epub"));
  EXPECT_FALSE(std::filesystem::exists(src));
  EXPECT_EQ(std::filesystem::status(dir_ / "b.epub").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // No temporary file is left next to the destination.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  // The folder started empty, so one entry can only be the moved file.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace folioark::media::naming
