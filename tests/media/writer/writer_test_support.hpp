#pragma once
// Shared by the EPUB and CBZ writer tests: scratch copies of fixtures, a full record, and the
// outside checkers (epubcheck, zipinfo), run as they would be by hand.

#include "media/fixture_path.hpp"
#include "media/writer/metadata_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace folioark::media::writer::test_support {

// The output of a shell command and its exit status.
struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    result.status = ::pclose(pipe);
    return result;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

inline bool tool_present(const std::string& name) { return run("command -v " + name).status == 0; }

// Debian's epubcheck jar; the wrapper script of some releases is broken, the jar is not.
inline constexpr const char* epubcheck_jar = "/usr/share/java/epubcheck.jar";

inline bool epubcheck_present() { return std::filesystem::exists(epubcheck_jar) && tool_present("java"); }

// epubcheck's report for the file; passes when it counts no fatal error and no error.
inline ::testing::AssertionResult epubcheck_clean(const std::filesystem::path& file) {
    // A short-lived JVM: the quick compiler tier and the serial collector halve its start-up.
    const auto result = run(std::string("java -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -jar ") + epubcheck_jar + " " +
                            quoted(file));
    if (result.output.find(" 0 fatals / 0 errors ") != std::string::npos ||
        result.output.find("No errors or warnings detected") != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "epubcheck reported:\n" << result.output;
}

inline std::filesystem::path scratch_copy(const ::folioark::media::testing::ScratchDir& dir,
                                          const std::filesystem::path& source, const std::string& name) {
    const auto target = dir.path() / name;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

inline std::filesystem::path writer_fixture(const std::string& name) {
    return ::folioark::media::test::fixture("writer/" + name);
}

// A record with every field the writers know set.
inline MetadataForWrite full_record() {
    MetadataForWrite record;
    auto& m = record.metadata;
    m.title = "The Marram & <Dune>";
    m.subtitle = "A Field Guide";
    m.publisher = "Saltmarsh Books";
    m.published_date = "2021-03-07";
    m.description = "Grasses that hold the coast together.";
    m.isbn_13 = "9781234567897";
    m.isbn_10 = "123456789X";
    m.language = "en";
    m.series_name = "Coastal Botany";
    m.series_number = 3.0;
    m.series_total = 7;
    m.page_count = 212;
    m.asin = "B00TESTASN";
    m.goodreads_id = "4242";
    m.amazon_rating = 4.5;
    record.authors = {"Ines Marlowe", "Teo Brandt"};
    record.categories = {"Nature", "Botany"};
    record.tags = {"coast", "field guide"};
    record.moods = {"calm", "dark"};
    return record;
}

}  // namespace folioark::media::writer::test_support
