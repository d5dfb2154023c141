#pragma once
// Writes a book's metadata back into a PDF file: five Info dictionary entries and a new XMP
// packet (Dublin Core, calibre's series elements and our own `folioark:` elements, read
// back by the PDF reader), with the whole document saved beside the file and moved over it.

#include <string>

#include "media/writer/metadata_writer.hpp"

namespace folioark::media::writer {

class PdfMetadataWriter : public MetadataWriter {
public:
    // Loads a document of its own (the file's own write-backs take turns one level up).
    // Throws MediaError: Parse for a
    // file that cannot be loaded ("Invalid PDF: {}") or saved ("PDF save error: {}"), Io
    // when the final move fails.
    void write_metadata(const std::string& path, const MetadataForWrite& metadata) const override;
};

// The XMP packet written for `metadata`, exactly as stored in the file.
std::string pdf_xmp_packet(const MetadataForWrite& metadata);

// The bytes of a PDF text string for `text` (UTF-8): plain printable ASCII as it stands,
// anything else as UTF-16BE behind the FE FF byte-order mark.
std::string pdf_text_string(std::string_view text);

}  // namespace folioark::media::writer
