#pragma once
// A metadata writer of the tests' own, for write-backs against a real store: it appends its
// text to the file, so each write-back stores bytes of its own; and the KOReader document id of
// bytes held in memory, to hold a row's id to.

#include "media/writer/metadata_writer.hpp"
#include "service/koreader/document_id.hpp"

#include <fstream>
#include <string>
#include <utility>

namespace folioark::testing {

class AppendingWriter : public media::writer::MetadataWriter {
public:
    explicit AppendingWriter(std::string tail) : tail_(std::move(tail)) {}
    void write_metadata(const std::string& path, const media::writer::MetadataForWrite&) const override {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << tail_;
    }
    bool can_write(const std::string&, const core::models::FormatSettings&) const override { return true; }

private:
    std::string tail_;
};

// From the samples' offsets, as a device computes it.
inline std::string document_id_of(const std::string& bytes) {
    return service::koreader::partial_md5(bytes.size(), [&](std::uint64_t offset, std::size_t length) {
        return bytes.substr(static_cast<std::size_t>(offset), length);
    });
}

}  // namespace folioark::testing
