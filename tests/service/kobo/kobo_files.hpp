#pragma once
// Files for the Kobo conversion tests, made by outside tools: ZIP archives (EPUB, CBZ) by
// Python's zipfile, 7z archives by 7z, pictures by vips. Each helper fails the test when its
// tool fails.

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace folioark::testing::kobo_files {

namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A ZIP archive holding the entries in order; "mimetype" stored, everything else deflated.
inline void write_zip(const fs::path& target, const Entries& entries) {
    const fs::path parts = target.parent_path() / (target.filename().string() + ".parts");
    std::vector<std::string> argv{"python3", "-c",
                                  "import sys, zipfile\n"
                                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                  "    for i in range(2, len(sys.argv), 2):\n"
                                  "        m = zipfile.ZIP_STORED if sys.argv[i] == 'mimetype' else zipfile.ZIP_DEFLATED\n"
                                  "        z.writestr(sys.argv[i], open(sys.argv[i + 1], 'rb').read(), compress_type=m)\n",
                                  target.string()};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const fs::path part = parts / std::to_string(i);
        write_file(part, entries[i].second);
        argv.push_back(entries[i].first);
        argv.push_back(part.string());
    }
    const auto result = run_process(argv);
    fs::remove_all(parts);
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

// A ZIP archive of one deflated entry of `size` zero bytes, made without a copy on disk.
inline void write_zip_of_zeros(const fs::path& target, const std::string& name, std::size_t size) {
    const auto result = run_process({"python3", "-c",
                                     "import sys, zipfile\n"
                                     "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                     "    with z.open(sys.argv[2], 'w') as f:\n"
                                     "        left = int(sys.argv[3])\n"
                                     "        while left:\n"
                                     "            n = min(left, 1 << 20); f.write(bytes(n)); left -= n\n",
                                     target.string(), name, std::to_string(size)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

// A picture of `bands` bands (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA) in the format of the
// file's extension.
inline std::string make_picture(const fs::path& dir, const std::string& name, int width = 16, int height = 24,
                                int bands = 3) {
    const fs::path path = dir / name;
    fs::create_directories(dir);
    const auto result = run_process({"vips", "black", path.string(), std::to_string(width), std::to_string(height),
                                     "--bands", std::to_string(bands)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return read_file(path);
}

// A 7z archive of the files, each stored under its name relative to `root`.
inline void write_7z(const fs::path& target, const fs::path& root, const std::vector<std::string>& names) {
    std::vector<std::string> argv{"7z", "a", "-bd", "-y", target.string()};
    for (const auto& n : names) argv.push_back(n);
    // 7z takes names relative to its working directory.
    std::vector<std::string> shell{"sh", "-c", "cd \"$0\" && exec \"$@\"", root.string()};
    shell.insert(shell.end(), argv.begin(), argv.end());
    const auto result = run_process(shell);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
}

inline const std::string& container_xml() {
    static const std::string text =
        "<?xml version=\"1.0\"?>\n<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
        "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
        "</container>";
    return text;
}

// A package document listing the chapters (id, href) in spine order.
inline std::string package_document(const std::vector<std::pair<std::string, std::string>>& chapters) {
    std::string manifest, spine;
    for (const auto& [id, href] : chapters) {
        manifest += "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
    }
    return "<?xml version=\"1.0\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
           "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>T</dc:title>"
           "<dc:identifier id=\"id\">x</dc:identifier><dc:language>en</dc:language></metadata><manifest>" +
           manifest + "</manifest><spine>" + spine + "</spine></package>";
}

inline std::string chapter(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>c</title>"
           "</head><body>" + body + "</body></html>";
}

// A small EPUB of two chapters with paragraphs.
inline void write_epub(const fs::path& target) {
    write_zip(target, {{"mimetype", "application/epub+zip"},
                       {"META-INF/container.xml", container_xml()},
                       {"OEBPS/content.opf", package_document({{"c1", "Text/one.xhtml"}, {"c2", "Text/two.xhtml"}})},
                       {"OEBPS/Text/one.xhtml", chapter("<p>First sentence. Second one.</p><p>Another.</p>")},
                       {"OEBPS/Text/two.xhtml", chapter("<p class=\"x\">Closing words.</p>")}});
}

}  // namespace folioark::testing::kobo_files
