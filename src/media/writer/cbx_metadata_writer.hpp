#pragma once
// Writes a book's metadata into a CBZ comic archive as a new ComicInfo.xml, rewriting the
// archive around it beside the file and moving it over the file. Only ZIP archives are
// written; RAR and 7z comics fail at the archive open.

#include "media/writer/metadata_writer.hpp"

#include <string>
#include <string_view>

namespace folioark::media::writer {

class CbxMetadataWriter final : public MetadataWriter {
public:
    void write_metadata(const std::string& path, const MetadataForWrite& metadata) const override;
    // The shared test, and the file's first bytes must be a ZIP's: a CBR or CB7 comic (or
    // anything else under a comic's name) cannot be written, so it is not tried, rather than
    // failing the same way at every edit.
    bool can_write(const std::string& path, const core::models::FormatSettings& settings) const override;
};

namespace cbx_writer {

// Appends one indented element line, the value escaped ("&" first, then "<", ">", '"').
void xml_element(std::string& buffer, std::string_view name, std::string_view value);

// The whole ComicInfo.xml text the writer puts into the archive.
std::string comic_info_xml(const MetadataForWrite& metadata);

}  // namespace cbx_writer

}  // namespace folioark::media::writer
