#pragma once
// The per-format reader interface and the registry that finds a reader by format key.
//
// A processor is stateless and synchronous: it opens a local file, reads it and returns what it
// found. Callers run it as file work (run_process / run_extract_metadata do that).

#include "media/image/image_decoder.hpp"
#include "media/processor/extracted_metadata.hpp"
#include "media/processor/media_error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/file_work.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace folioark::media::processor {

using image::DecodedImage;

struct ProcessedMedia {
    ExtractedMetadata metadata;
    std::optional<DecodedImage> cover;
};

class MediaProcessor {
public:
    virtual ~MediaProcessor() = default;

    // Throw MediaError.
    virtual ExtractedMetadata extract_metadata(const std::filesystem::path& path) const = 0;
    // Nothing means the file has no usable cover, which is not an error.
    virtual std::optional<DecodedImage> extract_cover(const std::filesystem::path& path) const = 0;
    // Metadata, then cover; a metadata error fails the call, a cover error only logs a warning.
    virtual ProcessedMedia process(const std::filesystem::path& path) const;
};

// Keys are upper-cased (full Unicode mapping) on the way in and on lookup.
using ProcessorRegistry = std::unordered_map<std::string, std::unique_ptr<MediaProcessor>>;

// A new registry holding every format reader of this build, keyed by file extension and by
// the stored book file type.
ProcessorRegistry build_registry();

// Stores the processor under the upper-cased key, dropping any earlier one under that key.
void register_processor(ProcessorRegistry& registry, std::string_view key, std::unique_ptr<MediaProcessor> processor);

// The processor under the upper-cased key; no other normalisation (".epub" or " epub" miss).
const MediaProcessor* lookup(const ProcessorRegistry& registry, std::string_view key);

// The file name without its last extension, when it is valid UTF-8 ("book.tar.gz" gives
// "book.tar"; a leading dot alone is not an extension).
std::optional<std::string> file_stem(const std::filesystem::path& path);

// The processor's work on the file-work pool (runtime::file_work), within the requester's
// share; the processor must outlive the call. It does not start once the requester is gone
// (runtime::Cancelled).
boost::asio::awaitable<ProcessedMedia> run_process(const MediaProcessor& processor, std::filesystem::path path,
                                                   runtime::FileWorkFor requester = {});
boost::asio::awaitable<ExtractedMetadata> run_extract_metadata(const MediaProcessor& processor,
                                                               std::filesystem::path path,
                                                               runtime::FileWorkFor requester = {});

// For a copy of a book file read under another name (the content cache's, a temporary one):
// a title the reader fell back to from the copy's name becomes the one the book's own file name
// `file_name` gives (nothing when that name gives none).
void retitle_copy(ExtractedMetadata& metadata, const std::filesystem::path& read_path, std::string_view file_name);
// run_extract_metadata on such a copy, retitled.
boost::asio::awaitable<ExtractedMetadata> run_extract_metadata(const MediaProcessor& processor,
                                                               std::filesystem::path path, std::string file_name,
                                                               runtime::FileWorkFor requester = {});

}  // namespace folioark::media::processor
