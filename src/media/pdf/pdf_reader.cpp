#include "media/pdf/pdf_reader.hpp"

// Use the std::shared_ptr forms of the qpdf API only.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <memory>

#include "media/pdf/pdf_info.hpp"
#include "media/pdf/pdf_error_text.hpp"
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

std::optional<std::string> metadata_packet(QPDF& pdf) {
    try {
        auto root = pdf.getRoot();
        if (!root.isDictionary()) return std::nullopt;
        auto metadata = root.getKey("/Metadata");
        if (!metadata.isIndirect() || !metadata.isStream()) return std::nullopt;
        std::string bytes;
        Pl_Buffer decoded("xmp");
        bool filtered = false;
        try {
            filtered = metadata.pipeStreamData(&decoded, 0, qpdf_dl_all, true, true);
        } catch (const std::exception&) {
            filtered = false;
        }
        if (filtered) {
            auto buffer = std::unique_ptr<Buffer>(decoded.getBuffer());
            bytes.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
        } else {
            // A packet whose filter is broken may still be readable as stored.
            auto raw = metadata.getRawStreamData();
            bytes.assign(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
        }
        if (!text::is_valid_utf8(bytes)) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

PdfDocumentInfo read_pdf_document(const std::filesystem::path& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
        pdf.processFile(path.c_str());
    } catch (const std::exception& e) {
        throw PdfLoadError(error_text_without_path(e, path));
    }

    PdfDocumentInfo out;
    try {
        out.page_count = static_cast<std::int32_t>(pdf.getAllPages().size());
    } catch (const std::exception&) {
        out.page_count = 0;
    }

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
    out.xmp_packet = metadata_packet(pdf);
    return out;
}

}  // namespace folioark::media::pdf
