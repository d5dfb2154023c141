#include "media/pdf/pdf_serializer.hpp"

// Use the std::shared_ptr forms of the qpdf API only.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace folioark::media::pdf {
namespace {

// Keys of a trailer that describe the old cross-reference data rather than the document.
constexpr const char* xref_only_keys[] = {"/Prev", "/XRefStm", "/Size", "/Type",    "/W",   "/Index", "/Length",
                                          "/Filter", "/DecodeParms", "/F", "/FFilter", "/FDecodeParms", "/DL"};

// One cross-reference entry: type 0 (free: next free number, generation for reuse) or
// type 1 (in use: byte offset, generation).
struct XrefEntry {
    int type = 0;
    std::int64_t field2 = 0;
    int field3 = 0;
};

class CountingSink {
public:
    explicit CountingSink(const PdfByteSink& sink) : sink_(sink) {}
    void operator()(std::string_view bytes) {
        sink_(bytes);
        offset_ += static_cast<std::int64_t>(bytes.size());
    }
    std::int64_t offset() const { return offset_; }

private:
    const PdfByteSink& sink_;
    std::int64_t offset_ = 0;
};

void write_object(CountingSink& out, int number, int generation, QPDFObjectHandle object) {
    out(std::to_string(number) + " " + std::to_string(generation) + " obj\n");
    if (object.isStream()) {
        // The data stays as stored (filters and all); only the length is restated, since an
        // indirect or wrong /Length of the old file must not describe the new bytes.
        const auto data = object.getRawStreamData();
        auto dict = object.getDict().shallowCopy();
        dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data->getSize())));
        out(dict.unparse());
        out("\nstream\n");
        out(std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()));
        out("\nendstream");
    } else {
        out(object.unparseResolved());
    }
    out("\nendobj\n");
}

// Links every free entry into the free list that starts at object 0.
void link_free_entries(std::vector<XrefEntry>& entries) {
    int next = 0;
    for (auto number = static_cast<int>(entries.size()) - 1; number >= 0; --number) {
        if (entries[static_cast<std::size_t>(number)].type != 0) continue;
        entries[static_cast<std::size_t>(number)].field2 = next;
        next = number;
    }
    entries[0].field3 = 65535;
}

QPDFObjectHandle document_trailer(QPDF& pdf, int size) {
    auto trailer = pdf.getTrailer();
    auto copy = trailer.isDictionary() ? trailer.shallowCopy() : QPDFObjectHandle::newDictionary();
    for (const char* key : xref_only_keys) copy.removeKey(key);
    copy.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
    return copy;
}

void write_table(CountingSink& out, QPDF& pdf, const std::vector<XrefEntry>& entries) {
    const auto start = out.offset();
    const auto size = static_cast<int>(entries.size());
    out("xref\n0 " + std::to_string(size) + "\n");
    char line[32];
    for (const auto& entry : entries) {
        // Exactly 20 bytes per entry, end of line included.
        std::snprintf(line, sizeof line, "%010lld %05d %c\r\n", static_cast<long long>(entry.field2), entry.field3,
                      entry.type == 0 ? 'f' : 'n');
        out(line);
    }
    out("trailer\n");
    out(document_trailer(pdf, size).unparse());
    out("\nstartxref\n" + std::to_string(start) + "\n%%EOF\n");
}

int bytes_for(std::int64_t value) {
    int bytes = 1;
    while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
    return bytes;
}

void write_stream(CountingSink& out, QPDF& pdf, std::vector<XrefEntry>& entries, int number) {
    const auto start = out.offset();
    entries[static_cast<std::size_t>(number)] = {1, start, 0};
    std::int64_t widest = 0;
    for (const auto& entry : entries) widest = std::max(widest, entry.field2);
    const int width = bytes_for(widest);

    std::string data;
    data.reserve(entries.size() * static_cast<std::size_t>(width + 3));
    for (const auto& entry : entries) {
        data.push_back(static_cast<char>(entry.type));
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
            data.push_back(static_cast<char>((entry.field2 >> shift) & 0xFF));
        }
        data.push_back(static_cast<char>((entry.field3 >> 8) & 0xFF));
        data.push_back(static_cast<char>(entry.field3 & 0xFF));
    }

    auto dict = document_trailer(pdf, static_cast<int>(entries.size()));
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XRef"));
    dict.replaceKey("/W", QPDFObjectHandle::newArray({QPDFObjectHandle::newInteger(1), QPDFObjectHandle::newInteger(width),
                                                      QPDFObjectHandle::newInteger(2)}));
    dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
    out(std::to_string(number) + " 0 obj\n");
    out(dict.unparse());
    out("\nstream\n");
    out(data);
    out("\nendstream\nendobj\n");
    out("startxref\n" + std::to_string(start) + "\n%%EOF\n");
}

}  // namespace

void save_keeping_object_numbers(QPDF& pdf, const std::vector<int>& created, const PdfByteSink& sink) {
    // The loaded layout: one generation per number (the newest), and the object streams
    // that held compressed objects.
    std::map<int, int> generations;
    std::set<int> object_streams;
    for (const auto& [og, entry] : pdf.getXRefTable()) {
        if (entry.getType() == 2) object_streams.insert(entry.getObjStreamNumber());
        if (entry.getType() != 1 && entry.getType() != 2) continue;
        auto [it, inserted] = generations.try_emplace(og.getObj(), og.getGen());
        if (!inserted) it->second = std::max(it->second, og.getGen());
    }
    for (int number : created) generations.try_emplace(number, 0);

    auto trailer = pdf.getTrailer();
    const bool stream_form = trailer.isDictionary() && trailer.getKey("/Type").isNameAndEquals("/XRef");

    CountingSink out(sink);
    out("%PDF-" + pdf.getPDFVersion() + "\n%\xE2\xE3\xCF\xD3\n");

    const int highest = generations.empty() ? 0 : generations.rbegin()->first;
    std::vector<XrefEntry> entries(static_cast<std::size_t>(highest) + 1);
    int newest_xref_stream = 0;
    for (const auto& [number, generation] : generations) {
        auto object = pdf.getObjectByID(number, generation);
        if (object.isStream()) {
            // Rebuilt here: the compressed objects are written plainly, the cross-reference
            // data anew.
            auto dict = object.getDict();
            if (dict.isDictionaryOfType("/XRef")) {
                newest_xref_stream = std::max(newest_xref_stream, number);
                continue;
            }
            if (object_streams.count(number) != 0 && dict.isDictionaryOfType("/ObjStm")) continue;
        }
        entries[static_cast<std::size_t>(number)] = {1, out.offset(), generation};
        write_object(out, number, generation, object);
    }

    if (!stream_form) {
        link_free_entries(entries);
        write_table(out, pdf, entries);
        return;
    }
    // The new cross-reference stream takes the number of the old one when there was one.
    int number = newest_xref_stream;
    if (number == 0) {
        number = static_cast<int>(entries.size());
        entries.emplace_back();
    }
    entries[static_cast<std::size_t>(number)].type = 1;  // not free: keeps it out of the free list
    link_free_entries(entries);
    write_stream(out, pdf, entries, number);
}

}  // namespace folioark::media::pdf
