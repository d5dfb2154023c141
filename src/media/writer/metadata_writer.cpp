#include "media/writer/metadata_writer.hpp"

#include "media/naming/naming.hpp"

#include <filesystem>
#include <system_error>

namespace folioark::media::writer {

bool MetadataWriter::can_write(const std::string& path, const core::models::FormatSettings& settings) const {
    if (!settings.enabled) return false;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);  // follows symbolic links
    if (error) return false;
    return settings.allows(size);
}

std::string temporary_path_for(std::string_view path, std::string_view suffix) {
    const std::filesystem::path p{std::string(path)};
    std::filesystem::path result = p;
    if (p.has_extension() && p.filename() != p.extension()) {
        result.replace_extension(std::string(suffix));
    } else {
        result += ".";
        result += std::string(suffix);
    }
    return result.string();
}

void replace_with(const std::string& temporary, const std::string& path) {
    if (const auto error = naming::move_file(temporary, path)) {
        throw MediaError::io("Failed to replace " + path + ": " + error.message());
    }
}

}  // namespace folioark::media::writer
