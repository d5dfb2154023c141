#include "media/pdf/pdf_metadata_update.hpp"

// Use the std::shared_ptr forms of the qpdf API only.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "media/pdf/pdf_error_text.hpp"
#include "media/pdf/library_budget.hpp"
#include "media/pdf/pdf_serializer.hpp"
#include "media/processor/media_error.hpp"

namespace folioark::media::pdf {
namespace {

using processor::MediaError;

// An operating-system failure while writing the new file.
class SaveIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MediaError::parse("Invalid PDF: cannot open " + path.string() + ": " + std::strerror(errno));
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw MediaError::parse("Invalid PDF: " + error.message());
    std::string bytes;
    bytes.resize(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        throw MediaError::parse("Invalid PDF: cannot read " + path.string());
    }
    return bytes;
}

void apply_info(QPDF& pdf, const std::vector<PdfInfoChange>& changes, std::vector<int>& created) {
    auto trailer = pdf.getTrailer();
    auto info = trailer.getKey("/Info");
    if (!info.isIndirect()) {
        // A missing or direct Info gives way to a new empty dictionary of its own number;
        // direct entries are not carried over.
        info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        trailer.replaceKey("/Info", info);
        created.push_back(info.getObjectID());
    }
    if (!info.isDictionary()) return;  // a dangling or odd Info object is left alone
    for (const auto& change : changes) {
        const auto key = "/" + change.key;
        if (change.value) {
            info.replaceKey(key, QPDFObjectHandle::newString(*change.value));
        } else {
            info.removeKey(key);
        }
    }
}

void store_packet(QPDF& pdf, std::string_view packet, std::vector<int>& created) {
    auto dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));

    QPDFObjectHandle root;
    try {
        root = pdf.getRoot();
    } catch (const std::exception&) {
        root = QPDFObjectHandle::newNull();
    }
    auto existing = root.isDictionary() ? root.getKey("/Metadata") : QPDFObjectHandle::newNull();
    if (existing.isIndirect() && existing.isStream()) {
        // Replaced whole under its own number: the old packet is not merged.
        existing.replaceStreamData(std::string(packet), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        existing.replaceDict(dict);
        return;
    }
    auto stream = QPDFObjectHandle::newStream(&pdf, std::string(packet));
    stream.replaceDict(dict);
    if (existing.isIndirect()) {
        // The catalog's number holds something that is not a stream: the packet takes that
        // number, and what was there moves to the new number, which nothing refers to and
        // which is therefore not written.
        pdf.swapObjects(existing.getObjGen(), stream.getObjGen());
        return;
    }
    created.push_back(stream.getObjectID());
    if (root.isDictionary()) root.replaceKey("/Metadata", stream);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

void save(QPDF& pdf, const std::vector<int>& created, const std::filesystem::path& destination) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(destination.c_str(), "wb"));
    if (!file) throw SaveIoError(destination.string() + ": " + std::strerror(errno));
    // The output goes through a modest fixed buffer, whatever the document's size.
    std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
    save_keeping_object_numbers(pdf, created, [&](std::string_view bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
            throw SaveIoError(std::strerror(errno));
        }
    });
    if (std::fflush(file.get()) != 0) throw SaveIoError(std::strerror(errno));
    if (std::fclose(file.release()) != 0) throw SaveIoError(std::strerror(errno));
}

void rewrite(const std::filesystem::path& source, const std::vector<PdfInfoChange>& info, std::string_view xmp_packet,
             const std::filesystem::path& destination, const LibraryBudgetScope& scope) {
    // Declared before the document, which reads from it until it is destroyed.
    const std::string bytes = read_whole_file(source);
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
        pdf.processMemoryFile(source.c_str(), bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        scope.check();
        throw MediaError::parse(std::string("Invalid PDF: ") + error_text_without_path(e, source));
    }
    scope.check();
    // Objects are copied as stored; an encrypted file would come out with decrypted strings
    // under its old encryption dictionary, which no reader could open.
    if (pdf.isEncrypted()) throw MediaError::parse("Invalid PDF: encrypted documents are not rewritten");

    std::vector<int> created;
    try {
        apply_info(pdf, info, created);
        store_packet(pdf, xmp_packet, created);
    } catch (const std::exception& e) {
        scope.check();
        throw MediaError::parse(std::string("Invalid PDF: ") + e.what());
    }
    scope.check();
    try {
        save(pdf, created, destination);
    } catch (const std::exception& e) {
        scope.check();
        throw MediaError::parse(std::string("PDF save error: ") + e.what());
    }
    scope.check();
}

}  // namespace

void save_with_metadata(const std::filesystem::path& source, const std::vector<PdfInfoChange>& info,
                        std::string_view xmp_packet, const std::filesystem::path& destination) {
    // Loading decodes the cross-reference streams and saving resolves every object, which decodes
    // the object streams: that counts against the file's budget, whose text a spent one fails with.
    auto budget = core::budget::WorkBudget::for_file(source, "PDF");
    LibraryBudgetScope scope(budget);
    processor::within_budget([&] { scope.run([&] { rewrite(source, info, xmp_packet, destination, scope); }); });
}

}  // namespace folioark::media::pdf
