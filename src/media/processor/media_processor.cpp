#include "media/processor/media_processor.hpp"
#include "media/processor/shown_path.hpp"

#include "media/audio/audiobook_processor.hpp"
#include "media/cbx/cbx_processor.hpp"
#include "media/pdf/pdf_processor.hpp"
#include "media/processor/epub_processor.hpp"
#include "media/processor/fb2_processor.hpp"
#include "media/processor/mobi_processor.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace folioark::media::processor {

namespace {
constexpr std::string_view kMediaProcessorTarget = "folioark_media::processor";

std::string_view prefix_for(MediaErrorKind kind) {
    switch (kind) {
    case MediaErrorKind::Io: return "I/O error: ";
    case MediaErrorKind::Parse: return "Parse error: ";
    case MediaErrorKind::UnsupportedFormat: return "Unsupported format: ";
    case MediaErrorKind::Corrupt: return "Corrupt file: ";
    }
    return "";
}
}  // namespace

MediaError::MediaError(MediaErrorKind kind, std::string message)
    : std::runtime_error(std::string(prefix_for(kind)) + message), kind_(kind), message_(std::move(message)) {}

ProcessedMedia MediaProcessor::process(const std::filesystem::path& path) const {
    ProcessedMedia out{extract_metadata(path), std::nullopt};
    try {
        out.cover = extract_cover(path);
    } catch (const MediaError& e) {
        log::warn(kMediaProcessorTarget, "Failed to extract cover, continuing without",
                  {{"path", processor::shown_path(path)}, {"error", e.what()}});
    }
    return out;
}

void register_processor(ProcessorRegistry& registry, std::string_view key, std::unique_ptr<MediaProcessor> processor) {
    registry.insert_or_assign(text::to_upper(key), std::move(processor));
}

const MediaProcessor* lookup(const ProcessorRegistry& registry, std::string_view key) {
    auto it = registry.find(text::to_upper(key));
    return it == registry.end() ? nullptr : it->second.get();
}

ProcessorRegistry build_registry() {
    ProcessorRegistry registry;
    // Keys are file extensions and stored book file types at once.
    register_processor(registry, "EPUB", std::make_unique<EpubProcessor>());
    register_processor(registry, "PDF", std::make_unique<pdf::PdfProcessor>());
    register_processor(registry, "CBZ", std::make_unique<cbx::CbxProcessor>());
    register_processor(registry, "CBR", std::make_unique<cbx::CbxProcessor>());
    register_processor(registry, "CB7", std::make_unique<cbx::CbxProcessor>());
    register_processor(registry, "FB2", std::make_unique<Fb2Processor>());
    register_processor(registry, "MOBI", std::make_unique<MobiProcessor>());
    register_processor(registry, "AZW3", std::make_unique<MobiProcessor>());
    register_processor(registry, "AZW", std::make_unique<MobiProcessor>());
    register_processor(registry, "M4B", std::make_unique<audiobook::AudiobookProcessor>());
    register_processor(registry, "M4A", std::make_unique<audiobook::AudiobookProcessor>());
    register_processor(registry, "MP3", std::make_unique<audiobook::AudiobookProcessor>());
    register_processor(registry, "CBX", std::make_unique<cbx::CbxProcessor>());
    register_processor(registry, "AUDIOBOOK", std::make_unique<audiobook::AudiobookProcessor>());
    return registry;
}

std::optional<std::string> file_stem(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    if (!text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// The jobs capture by reference only: g++ 12 destroys temporaries with non-trivial destructors
// inside a co_await expression twice, and `path` lives in this coroutine's frame anyway.
boost::asio::awaitable<ProcessedMedia> run_process(const MediaProcessor& processor, std::filesystem::path path,
                                                   runtime::FileWorkFor requester) {
    auto job = [&processor, &path] { return processor.process(path); };
    ProcessedMedia out = co_await runtime::file_work(job, std::move(requester));
    co_return out;
}

boost::asio::awaitable<ExtractedMetadata> run_extract_metadata(const MediaProcessor& processor,
                                                               std::filesystem::path path,
                                                               runtime::FileWorkFor requester) {
    auto job = [&processor, &path] { return processor.extract_metadata(path); };
    ExtractedMetadata out = co_await runtime::file_work(job, std::move(requester));
    co_return out;
}

void retitle_copy(ExtractedMetadata& metadata, const std::filesystem::path& read_path, std::string_view file_name) {
    if (!metadata.title || metadata.title != file_stem(read_path)) return;
    metadata.title = file_stem(std::filesystem::path(std::string(file_name)).filename());
}

boost::asio::awaitable<ExtractedMetadata> run_extract_metadata(const MediaProcessor& processor,
                                                               std::filesystem::path path, std::string file_name,
                                                               runtime::FileWorkFor requester) {
    auto job = [&processor, &path] { return processor.extract_metadata(path); };
    ExtractedMetadata out = co_await runtime::file_work(job, std::move(requester));
    retitle_copy(out, path, file_name);
    co_return out;
}

}  // namespace folioark::media::processor
