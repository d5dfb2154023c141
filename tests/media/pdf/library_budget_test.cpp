// What the PDF library decodes for us (cross-reference streams while loading, object streams while
// resolving) counts against the read's budget. The documents are written here byte by byte, as the
// format describes them: honest ones with object streams and predicted cross-reference streams,
// which read as before (and as the qpdf tool reads them), and bombs of a few kilobytes whose
// object or cross-reference stream inflates to a gigabyte, which every road ends with the
// budget's text, having decoded no more than the budget and grown the process by little.

#include "media/pdf/library_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <malloc.h>

#include <fstream>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "media/fixture_path.hpp"
#include "media/pdf/deflated.hpp"
#include "media/pdf/pdf_metadata_update.hpp"
#include "media/pdf/pdf_outline.hpp"
#include "media/pdf/pdf_processor.hpp"
#include "media/pdf/pdf_reader.hpp"
#include "media/processor/media_error.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

namespace folioark::media::pdf {
namespace {

using core::budget::BudgetExceeded;
using core::budget::WorkBudget;
using media::testing::ScratchDir;
using media::testing::deflate_then_repeated;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

std::string deflate(std::string_view data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                        static_cast<uLong>(data.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

std::string hex(std::string_view data) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A stream's stored data and the entries of its dictionary that say how to decode it.
struct Encoded {
    std::string data;
    std::string filter;  // "/Filter ... /DecodeParms ..." or empty
};
using Encoding = std::function<Encoded(const std::string& content)>;

// Rows of cross-reference data as PNG predictors write them, each row's type in turn
// (None, Sub, Up, Average, Paeth), each byte the difference from its prediction.
std::string png_predicted(const std::string& rows, std::size_t width) {
    std::string out;
    std::string previous(width, '\0');
    for (std::size_t at = 0, row = 0; at < rows.size(); at += width, ++row) {
        const std::string line = rows.substr(at, width);
        const int type = static_cast<int>(row % 5);
        out += static_cast<char>(type);
        for (std::size_t i = 0; i < width; ++i) {
            const int left = i > 0 ? static_cast<unsigned char>(line[i - 1]) : 0;
            const int up = static_cast<unsigned char>(previous[i]);
            const int up_left = i > 0 ? static_cast<unsigned char>(previous[i - 1]) : 0;
            const int p = left + up - up_left;
            const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - up_left);
            const int predictions[] = {0, left, up, (left + up) / 2, pa <= pb && pa <= pc ? left : (pb <= pc ? up : up_left)};
            out += static_cast<char>(static_cast<unsigned char>(line[i]) - predictions[type]);
        }
        previous = line;
    }
    return out;
}

// TIFF predictor 2, one 8-bit component: each byte the difference from the one on its left.
std::string tiff_predicted(const std::string& rows, std::size_t width) {
    std::string out = rows;
    for (std::size_t at = 0; at < rows.size(); at += width) {
        for (std::size_t i = width - 1; i > 0; --i) out[at + i] = static_cast<char>(rows[at + i] - rows[at + i - 1]);
    }
    return out;
}

constexpr std::size_t xref_width = 7;  // /W [1 4 2]

const Encoding plain = [](const std::string& c) { return Encoded{c, ""}; };
const Encoding flate = [](const std::string& c) { return Encoded{deflate(c), "/Filter /FlateDecode"}; };
const Encoding hex_of_flate = [](const std::string& c) {
    return Encoded{hex(deflate(c)) + ">", "/Filter [/ASCIIHexDecode /FlateDecode]"};
};
const Encoding png_rows = [](const std::string& c) {
    return Encoded{deflate(png_predicted(c, xref_width)), "/Filter /Fl /DecodeParms << /Predictor 12 /Columns 7 >>"};
};
const Encoding tiff_rows = [](const std::string& c) {
    return Encoded{deflate(tiff_predicted(c, xref_width)), "/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 7 >>"};
};

// The content and then a gigabyte of zeros, deflated once or twice; or, in a middle stage, a
// gigabyte of blanks, which the last stage (hex) decodes to nothing.
const Encoding zeros_flate = [](const std::string& c) {
    return Encoded{deflate_then_repeated(c, std::string(MiB, '\0'), GiB / MiB), "/Filter /FlateDecode"};
};
const Encoding zeros_flate_twice = [](const std::string& c) {
    return Encoded{deflate(deflate_then_repeated(c, std::string(MiB, '\0'), GiB / MiB)),
                   "/Filter [/FlateDecode /FlateDecode]"};
};
const Encoding blanks_flate_twice_hex = [](const std::string& c) {
    return Encoded{deflate(deflate_then_repeated(hex(c), std::string(MiB, ' '), GiB / MiB)),
                   "/Filter [/FlateDecode /FlateDecode /ASCIIHexDecode]"};
};
const Encoding zeros_png_rows = [](const std::string& c) {
    // Rows of type 0 (None) and nothing else: zeros after the table.
    std::string rows;
    for (std::size_t at = 0; at < c.size(); at += xref_width) rows += '\0' + c.substr(at, xref_width);
    return Encoded{deflate_then_repeated(rows, std::string(MiB, '\0'), GiB / MiB),
                   "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >>"};
};

std::string stream_object(const Encoded& encoded, const std::string& dictionary) {
    return fmt::format("<< {} {} /Length {} >>\nstream\n", dictionary, encoded.filter, encoded.data.size()) +
           encoded.data + "\nendstream";
}

std::string xref_row(int type, std::uint32_t field2, std::uint16_t field3) {
    std::string row(1, static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) row += static_cast<char>((field2 >> shift) & 0xFF);
    row += static_cast<char>(field3 >> 8);
    row += static_cast<char>(field3 & 0xFF);
    return row;
}

// A document of `pages` pages whose catalog, page tree and pages are compressed objects:
// the pages are spread over `streams` object streams (the catalog and page tree in the first),
// each encoded by `objects`; the Info dictionary is a plain object; the cross-reference data is a
// stream encoded by `xref`.
std::string objects_document(const Encoding& objects, const Encoding& xref, int pages = 3, int streams = 1) {
    // Numbers: 1 catalog, 2 page tree, 3 .. pages+2 pages, then Info, the object streams, the xref stream.
    const int info = pages + 3;
    const int first_stream = info + 1;
    const int xref_number = first_stream + streams;
    std::vector<std::vector<std::pair<int, std::string>>> packed(static_cast<std::size_t>(streams));
    std::string kids;
    for (int p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", p + 3);
    packed[0].push_back({1, "<< /Type /Catalog /Pages 2 0 R >>"});
    packed[0].push_back({2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages)});
    for (int p = 0; p < pages; ++p) {
        packed[static_cast<std::size_t>(p % streams)].push_back(
            {p + 3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"});
    }
    std::vector<std::string> rows(static_cast<std::size_t>(xref_number) + 1);
    rows[0] = xref_row(0, 0, 65535);
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    rows[static_cast<std::size_t>(info)] = xref_row(1, static_cast<std::uint32_t>(out.size()), 0);
    out += fmt::format("{} 0 obj\n<< /Title (Budgeted objects) >>\nendobj\n", info);
    for (int s = 0; s < streams; ++s) {
        std::string header, body;
        int index = 0;
        for (const auto& [number, text] : packed[static_cast<std::size_t>(s)]) {
            header += fmt::format("{} {} ", number, body.size());
            body += text + "\n";
            rows[static_cast<std::size_t>(number)] = xref_row(2, static_cast<std::uint32_t>(first_stream + s), static_cast<std::uint16_t>(index++));
        }
        const int number = first_stream + s;
        rows[static_cast<std::size_t>(number)] = xref_row(1, static_cast<std::uint32_t>(out.size()), 0);
        out += fmt::format("{} 0 obj\n", number) +
               stream_object(objects(header + body), fmt::format("/Type /ObjStm /N {} /First {}", index, header.size())) +
               "\nendobj\n";
    }
    const std::size_t xref_offset = out.size();
    rows[static_cast<std::size_t>(xref_number)] = xref_row(1, static_cast<std::uint32_t>(xref_offset), 0);
    std::string table;
    for (const auto& row : rows) table += row;
    out += fmt::format("{} 0 obj\n", xref_number) +
           stream_object(xref(table), fmt::format("/Type /XRef /Size {} /W [1 4 2] /Root 1 0 R /Info {} 0 R",
                                                  rows.size(), info)) +
           "\nendobj\n";
    out += fmt::format("startxref\n{}\n%%EOF\n", xref_offset);
    return out;
}

// Resets the process's peak resident set, where the system lets it (else the peak stays the
// highest so far, and the growth check below is passed over).
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.close();
    return !out.fail();
}
std::uint64_t peak_resident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}
std::uint64_t resident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

std::string refusal(const std::function<void()>& read) {
    try {
        read();
    } catch (const BudgetExceeded& e) {
        return e.what();
    } catch (const processor::MediaError& e) {
        return std::string("MediaError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "(read)";
}

TEST(PdfLibraryBudget, HonestObjectAndCrossReferenceStreamsReadAsTheToolReadsThem) {
    struct Case {
        const char* name;
        Encoding objects;
        Encoding xref;
    };
    const std::vector<Case> cases = {
        {"stored object stream, stored xref stream", plain, plain},
        {"deflated object stream, PNG-predicted xref rows of every type", flate, png_rows},
        {"hex of deflate object stream, TIFF-predicted xref rows", hex_of_flate, tiff_rows},
    };
    if (folioark::testing::run_process({"qpdf", "--version"}).exit_code != 0) {
        FOLIOARK_PEER_MISSING("qpdf is not installed (scripts/setup installs it)");
    }
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("honest.pdf", objects_document(c.objects, c.xref));
        auto budget = WorkBudget::for_file(path, "PDF");
        const auto info = read_pdf_document(path, budget);
        EXPECT_EQ(info.title, "Budgeted objects");
        EXPECT_EQ(info.page_count, 3);
        EXPECT_EQ(count_pages(path), 3u);
        EXPECT_EQ(read_pdf_info(path).page_count, 3u);
        const auto rewritten = dir.path() / "rewritten.pdf";
        save_with_metadata(path, {{"Title", "Rewritten"}}, "<x:xmpmeta/>", rewritten);
        EXPECT_EQ(read_pdf_document(rewritten, budget).title, "Rewritten");
        // The tool decodes with the library's own filters: the fixture is what it says it is.
        const auto shown = folioark::testing::run_process({"qpdf", "--show-npages", path.string()});
        EXPECT_EQ(shown.out, "3\n") << shown.err;
    }
}

TEST(PdfLibraryBudget, EveryReadOfABombEndsWithTheBudgetText) {
    struct Case {
        const char* name;
        Encoding objects;
        Encoding xref;
        std::string text;
    };
    const std::string kept = fmt::format("PDF stream decodes past {} bytes", max_library_stream);
    const std::vector<Case> cases = {
        {"object stream over a gigabyte of zeros", zeros_flate, png_rows, kept},
        {"object stream, [/FlateDecode /FlateDecode] over a gigabyte of zeros", zeros_flate_twice, plain, kept},
        {"object stream, [/FlateDecode /FlateDecode /ASCIIHexDecode] over a gigabyte of blanks",
         blanks_flate_twice_hex, png_rows, "PDF inflates past 536870912 bytes"},
        {"PNG-predicted cross-reference stream over a gigabyte of zeros", flate, zeros_png_rows, kept},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("bomb.pdf", objects_document(c.objects, c.xref));
        EXPECT_LT(std::filesystem::file_size(path), GiB / 256);
        auto budget = WorkBudget::for_file(path, "PDF");
        struct Road {
            const char* name;
            std::function<void()> read;
            std::string text;
        };
        const std::vector<Road> roads = {
            {"document", [&] { read_pdf_document(path, budget); }, c.text},
            {"page count", [&] { count_pages(path); }, c.text},
            {"outline", [&] { read_pdf_info(path); }, c.text},
            {"processor", [&] { PdfProcessor().extract_metadata(path); }, "MediaError: Parse error: " + c.text},
            {"write-back", [&] { save_with_metadata(path, {{"Title", "x"}}, "<x:xmpmeta/>", dir.path() / "out.pdf"); },
             "MediaError: Parse error: " + c.text},
        };
        for (const auto& road : roads) {
            SCOPED_TRACE(road.name);
            const std::uint64_t before = resident();
            const bool measured = reset_peak();
            EXPECT_EQ(refusal(road.read), road.text);
            // An unbounded read keeps the gigabyte; this one at most the library's stream cap and
            // a few buffers.
            if (const std::uint64_t peak = peak_resident(); measured && peak > before) {
                EXPECT_LT(peak - before, GiB / 8);
            }
        }
        EXPECT_LE(budget.spent().bytes, budget.limits().bytes);
    }
}

TEST(PdfLibraryBudget, ASpentBudgetDecodesNothingMoreHoweverTheLibraryGoesOn) {
    // Twenty pages, each in an object stream of its own over a gigabyte of zeros. Should the
    // library go on to the next page after the first refusal, every later stream stops at its
    // first bytes.
    ScratchDir dir;
    const auto path = dir.write("bombs.pdf", objects_document(zeros_flate, plain, 20, 20));
    auto budget = WorkBudget::for_file(path, "PDF");
    EXPECT_EQ(refusal([&] { read_pdf_document(path, budget); }),
              fmt::format("PDF stream decodes past {} bytes", max_library_stream));
    EXPECT_LT(budget.spent().bytes, 2 * max_library_stream);
}

TEST(PdfLibraryBudget, AScopeChargesTheReadOnItsThreadAndGivesWayWhenItEnds) {
    // The reader's own scope over an outer one: the inner budget is charged, the outer one not.
    ScratchDir dir;
    const auto path = dir.write("honest.pdf", objects_document(flate, png_rows));
    auto outer = WorkBudget::for_file(path, "PDF");
    LibraryBudgetScope scope(outer);
    auto inner = WorkBudget::for_file(path, "PDF");
    EXPECT_EQ(read_pdf_document(path, inner).page_count, 3);
    EXPECT_GT(inner.spent().bytes, 0u);
    EXPECT_EQ(outer.spent().bytes, 0u);
    EXPECT_EQ(LibraryBudgetScope::current(), &scope);
}

// A plain page tree whose `count` pages all sit in one object stream, encoded by `objects`; the
// cross-reference data is a stored stream.
std::string many_pages_document(int count, const Encoding& objects) {
    std::string kids, header, body;
    for (int i = 0; i < count; ++i) {
        kids += fmt::format("{} 0 R ", i + 4);
        header += fmt::format("{} {} ", i + 4, body.size());
        body += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\n";
    }
    std::string out = "%PDF-1.7\n";
    std::string table = xref_row(0, 0, 65535);
    table += xref_row(1, static_cast<std::uint32_t>(out.size()), 0);
    out += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    table += xref_row(1, static_cast<std::uint32_t>(out.size()), 0);
    out += fmt::format("2 0 obj\n<< /Type /Pages /Kids [{}] /Count {} >>\nendobj\n", kids, count);
    table += xref_row(1, static_cast<std::uint32_t>(out.size()), 0);
    out += "3 0 obj\n" +
           stream_object(objects(header + body), fmt::format("/Type /ObjStm /N {} /First {}", count, header.size())) +
           "\nendobj\n";
    for (int i = 0; i < count; ++i) table += xref_row(2, 3, static_cast<std::uint16_t>(i));
    const std::size_t offset = out.size();
    table += xref_row(1, static_cast<std::uint32_t>(offset), 0);
    out += fmt::format("{} 0 obj\n", count + 4) +
           stream_object(plain(table), fmt::format("/Type /XRef /Size {} /W [1 4 2] /Root 1 0 R", count + 5)) +
           "\nendobj\n";
    return out + fmt::format("startxref\n{}\n%%EOF\n", offset);
}

// The growth of the peak resident set over `read`, with what was freed before it given back.
std::optional<std::uint64_t> growth_of(const std::function<void()>& read) {
    malloc_trim(0);
    const std::uint64_t before = resident();
    if (!reset_peak()) return std::nullopt;
    read();
    const std::uint64_t peak = peak_resident();
    return peak > before ? peak - before : 0;
}

TEST(PdfLibraryBudget, ARefusalStopsTheLibraryRatherThanLettingItGoOnObjectByObject) {
    // 100,000 pages in one object stream. Taken for damaged data, the refusal would leave the
    // library to resolve every page in turn, failing and recording a warning for each, which
    // costs more than reading them all; stopped, it ends at the first.
    constexpr int count = 100'000;
    ScratchDir dir;
    const auto honest = dir.write("honest.pdf", many_pages_document(count, flate));
    const auto bomb = dir.write("bomb.pdf", many_pages_document(count, zeros_flate));
    auto bomb_budget = WorkBudget::for_file(bomb, "PDF");
    const auto stopped = growth_of([&] {
        EXPECT_EQ(refusal([&] { read_pdf_document(bomb, bomb_budget); }),
                  fmt::format("PDF stream decodes past {} bytes", max_library_stream));
    });
    auto honest_budget = WorkBudget::for_file(honest, "PDF");
    const auto read = growth_of([&] { EXPECT_EQ(read_pdf_document(honest, honest_budget).page_count, count); });
    if (!stopped || !read) GTEST_SKIP() << "the peak resident set cannot be reset here";
    // Measured here: stopped, under a third of the honest read; going on, over three quarters.
    EXPECT_LT(*stopped, *read / 2);
}

}  // namespace
}  // namespace folioark::media::pdf
