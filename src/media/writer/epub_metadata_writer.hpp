#pragma once
// Writes a book's metadata into an EPUB: the package document's metadata section is rebuilt
// from the record, the parts of the old one that still point at something are kept, and the
// archive is written anew beside the file and moved over it.

#include "media/writer/metadata_writer.hpp"

#include <string>
#include <string_view>

namespace folioark::media::writer {

class EpubMetadataWriter final : public MetadataWriter {
public:
    void write_metadata(const std::string& path, const MetadataForWrite& metadata) const override;
};

namespace epub {

// The namespace our own package `meta` properties live in, under the prefix "folioark".
inline constexpr std::string_view own_namespace_uri = "http://folioark.app/ns/opf/1.0/";

// The new package document for the source package text (DOCTYPE already removed). `modified`
// is the write time as EPUB 3 wants it in dcterms:modified ("2026-12-17T01:02:03Z"). Throws
// MediaError: Parse "Invalid OPF XML: {}" or "XML write error: {}".
std::string rebuild_package_document(std::string_view package_text, const MetadataForWrite& metadata,
                                     std::string_view modified);

}  // namespace epub

}  // namespace folioark::media::writer
