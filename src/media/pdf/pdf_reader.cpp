#include "media/pdf/pdf_reader.hpp"

// Use the std::shared_ptr forms of the qpdf API only.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <memory>

#include "media/pdf/pdf_info.hpp"
#include "media/pdf/pdf_error_text.hpp"
#include "media/pdf/library_budget.hpp"
#include "media/pdf/page_tree.hpp"
#include "media/pdf/stream_decode.hpp"
#include "media/xmp/list_split.hpp"
#include "platform/text/utf8.hpp"

namespace folioark::media::pdf {
namespace {

std::optional<std::string> info_text(QPDFObjectHandle info, const char* key) {
    try {
        auto entry = info.getKey(key);
        if (entry.isName()) {
            std::string name = entry.getName();
            if (!name.empty() && name.front() == '/') name.erase(0, 1);
            return info_text_from_name(name);
        }
        if (entry.isString()) return info_text_from_string(entry.getStringValue());
    } catch (const std::exception&) {
        // An object that cannot be resolved gives no value.
    }
    return std::nullopt;
}

int int_parameter(QPDFObjectHandle parms, const char* key, int fallback) {
    if (!parms.isDictionary()) return fallback;
    auto value = parms.getKey(key);
    return value.isInteger() ? value.getIntValueAsInt() : fallback;
}

// The stream's filters with the parameters the decoder applies; a /Filter that is neither a
// name nor an array of names gives nothing, read as the data stored.
std::optional<std::vector<StreamFilter>> filters_of(QPDFObjectHandle stream) {
    auto dict = stream.getDict();
    auto filter = dict.getKey("/Filter");
    auto parms = dict.getKey("/DecodeParms");
    std::vector<StreamFilter> out;
    auto add = [&](QPDFObjectHandle name, QPDFObjectHandle p) {
        if (!name.isName()) return false;
        out.push_back({name.getName(), int_parameter(p, "/Predictor", 1), int_parameter(p, "/EarlyChange", 1)});
        return true;
    };
    if (filter.isNull()) return out;
    if (filter.isName()) {
        if (!add(filter, parms.isArray() ? parms.getArrayItem(0) : parms)) return std::nullopt;
        return out;
    }
    if (!filter.isArray()) return std::nullopt;
    const int count = filter.getArrayNItems();
    for (int i = 0; i < count; ++i) {
        if (!add(filter.getArrayItem(i), parms.isArray() ? parms.getArrayItem(i) : QPDFObjectHandle::newNull())) {
            return std::nullopt;
        }
    }
    return out;
}

// The packet is decoded by our own chain, counted against the budget stage by stage: the
// library's decoder would inflate a chain of filters whole, however far it goes.
std::optional<std::string> metadata_packet(QPDF& pdf, core::budget::WorkBudget& budget) {
    try {
        auto root = pdf.getRoot();
        if (!root.isDictionary()) return std::nullopt;
        auto metadata = root.getKey("/Metadata");
        if (!metadata.isIndirect() || !metadata.isStream()) return std::nullopt;
        // The stored data is no larger than the file.
        auto raw = metadata.getRawStreamData();
        const std::string_view stored(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
        std::string bytes;
        std::optional<std::vector<StreamFilter>> filters;
        try {
            filters = filters_of(metadata);
        } catch (const std::exception&) {
        }
        try {
            if (!filters) throw StreamDecodeError("unreadable /Filter");
            bytes = decode_stream(stored, *filters, max_xmp_packet, budget);
        } catch (const StreamDecodeError&) {
            // A packet whose filter is broken may still be readable as stored.
            if (stored.size() > max_xmp_packet) return std::nullopt;
            bytes.assign(stored);
        }
        if (!text::is_valid_utf8(bytes)) return std::nullopt;
        return bytes;
    } catch (const core::budget::BudgetExceeded&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Checks the scope after every library call that may have taken a refusal for damaged data.
PdfDocumentInfo read_document(const std::filesystem::path& path, core::budget::WorkBudget& budget,
                              const LibraryBudgetScope& scope) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
        pdf.processFile(path.c_str());
    } catch (const std::exception& e) {
        scope.check();
        throw PdfLoadError(error_text_without_path(e, path));
    }
    scope.check();

    PdfDocumentInfo out;
    try {
        out.page_count = static_cast<std::int32_t>(document_pages(pdf, budget).size());
    } catch (const core::budget::BudgetExceeded&) {
        throw;
    } catch (const std::exception&) {
        out.page_count = 0;
    }
    scope.check();

    try {
        auto info = pdf.getTrailer().getKey("/Info");
        if (info.isIndirect() && info.isDictionary()) {
            out.title = info_text(info, "/Title");
            out.description = info_text(info, "/Subject");
            if (auto author = info_text(info, "/Author")) out.authors = split_authors(*author);
            if (auto keywords = info_text(info, "/Keywords")) out.categories = split_list(*keywords);
            if (auto date = info_text(info, "/CreationDate")) out.published_date = normalize_creation_date(*date);
        }
    } catch (const std::exception&) {
        // A trailer whose Info cannot be resolved reads as having none.
    }
    scope.check();
    out.xmp_packet = metadata_packet(pdf, budget);
    scope.check();
    return out;
}

}  // namespace

PdfDocumentInfo read_pdf_document(const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    // What the library decodes while loading and resolving objects counts too (library_budget.hpp).
    LibraryBudgetScope scope(budget);
    return scope.run([&] { return read_document(path, budget, scope); });
}

}  // namespace folioark::media::pdf
