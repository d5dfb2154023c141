/*
 * Opens archives through libzip and hands out each entry as a pull stream of decoded bytes.
 * open_entry picks the route by compression method: LibzipStream passes libzip's own output
 * through, while for three methods a DecodingStream subclass pulls raw bytes from a LibzipStream
 * and decodes them. DecodingStream::read owns input buffering, end detection and the CRC, and its
 * subclasses supply only step(). read_all drains any such stream under a byte cap and a shared
 * work gate. Streams do not keep the archive alive, so the ZipArchive has to stay while they are
 * read.
 */
#include "media/zip/zip_archive.hpp"

#include "platform/runtime/work_gate.hpp"

#include <lzma.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace folioark::media::zip {
namespace {

constexpr std::uint16_t method_lzma = 14;
constexpr std::uint16_t method_zstd = 93;
constexpr std::uint16_t method_xz = 95;

// Decoder memory for one entry: enough for the largest standard presets, far below what a
// hostile header could ask for.
constexpr std::uint64_t decoder_memory_limit = 128ull * 1024 * 1024;

// Reads the archive's last error, so call it right after the failing call, before another libzip
// call can replace it.
std::string archive_error_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// For zip_open, which gives only a code and no archive to ask. The text is copied before
// zip_error_fini, as the error object owns the string.
std::string open_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// A stream over libzip's own reader (decoded, or raw bytes when opened compressed).
class LibzipStream final : public EntryStream {
public:
    // Takes ownership of an open, non-null handle; the destructor closes it.
    explicit LibzipStream(zip_file_t* file) : file_(file) {}
    ~LibzipStream() override { zip_fclose(file_); }

    std::size_t read(std::span<std::uint8_t> out) override {
        // An empty buffer would give 0, which is also how the end is reported; callers pass at
        // least one byte to tell the two apart.
        if (out.empty()) return 0;
        zip_int64_t n = zip_fread(file_, out.data(), out.size());
        if (n < 0) throw ZipError(zip_file_strerror(file_));
        return static_cast<std::size_t>(n);
    }

private:
    zip_file_t* file_;
};

// Decodes a raw entry stream; each codec says how much input it used and output it made.
class DecodingStream : public EntryStream {
public:
    DecodingStream(std::unique_ptr<EntryStream> raw, std::uint32_t expected_crc)
        : raw_(std::move(raw)), expected_crc_(expected_crc), crc_(crc32(0, nullptr, 0)) {}

    // Loops until a step yields output or the stream ends, because a step may use input and
    // produce nothing, as with a header, and returning 0 then would look like the end.
    std::size_t read(std::span<std::uint8_t> out) override {
        if (finished_ || out.empty()) return 0;
        std::size_t produced = 0;
        while (produced == 0) {
            // Refills only once the buffer is used up, so leftover input is never overwritten. The
            // raw stream's end is therefore noticed with an empty buffer.
            if (in_pos_ == in_len_ && !raw_done_) {
                in_len_ = raw_->read(input_);
                in_pos_ = 0;
                if (in_len_ == 0) raw_done_ = true;
            }
            std::size_t used = 0;
            // Called even when no input is left, since a codec can still hold decoded bytes that
            // did not fit in the previous output buffer.
            bool end = step(std::span<const std::uint8_t>(input_.data() + in_pos_, in_len_ - in_pos_), out, used, produced);
            in_pos_ += used;
            if (end) {
                finished_ = true;
                break;
            }
            // No input left, none used and nothing produced: another round could not get further,
            // so the data is truncated. Without this test the loop would spin forever.
            if (produced == 0 && used == 0 && raw_done_ && in_pos_ == in_len_) {
                throw ZipError("Unexpected end of compressed data");
            }
        }
        crc_ = crc32(crc_, out.data(), static_cast<uInt>(produced));
        // The CRC covers the decoded bytes and can be judged only at the end. A mismatch throws
        // even when this call produced data, and a caller that stops before the end gets no check
        // at all.
        if (finished_ && crc_ != expected_crc_) throw ZipError("CRC error");
        return produced;
    }

protected:
    // Returns true once the codec saw the end of its stream.
    virtual bool step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& used,
                      std::size_t& produced) = 0;
    // True once the raw stream has returned 0, which happens only after all buffered input was
    // consumed.
    bool input_exhausted() const { return raw_done_; }

private:
    std::unique_ptr<EntryStream> raw_;
    std::array<std::uint8_t, 16384> input_{};
    std::size_t in_pos_ = 0, in_len_ = 0;
    bool raw_done_ = false, finished_ = false;
    std::uint32_t expected_crc_;
    uLong crc_;
};

std::string lzma_error_text(lzma_ret ret) {
    switch (ret) {
    case LZMA_MEM_ERROR: return "Out of memory in LZMA decoder";
    case LZMA_MEMLIMIT_ERROR: return "LZMA data needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "Unrecognised XZ/LZMA data";
    case LZMA_OPTIONS_ERROR: return "Unsupported LZMA options";
    case LZMA_DATA_ERROR: return "Corrupt LZMA data";
    case LZMA_BUF_ERROR: return "Unexpected end of compressed data";
    default: return "LZMA decoder error " + std::to_string(static_cast<int>(ret));
    }
}

// Serves both XZ and ZIP's LZMA method. Exactly one init function must run before the first read:
// init_xz starts the decoder at once, while init_lzma leaves that to step(), which first needs
// header bytes from the entry.
class LzmaStream final : public DecodingStream {
public:
    using DecodingStream::DecodingStream;
    ~LzmaStream() override { lzma_end(&strm_); }

    // XZ: the entry is a complete .xz stream.
    void init_xz() {
        lzma_ret ret = lzma_stream_decoder(&strm_, decoder_memory_limit, 0);
        if (ret != LZMA_OK) throw ZipError(lzma_error_text(ret));
        ready_ = true;
    }

    // LZMA (14): a 4-byte ZIP header (version, properties size) and the LZMA1 properties come
    // first; they are consumed by step() before the raw decoder starts.
    void init_lzma(std::uint64_t declared_size) {
        declared_size_ = declared_size;
        zip_lzma_ = true;
    }

protected:
    bool step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& used,
              std::size_t& produced) override {
        used = 0;
        if (!ready_) {
            // Gather the header across reads (it is tiny, but a read may split it).
            while (used < in.size() && header_.size() < header_need_) {
                header_.push_back(in[used++]);
                // The properties size is little-endian in bytes 2 and 3. For 5 and 0 the total
                // needed becomes 4 + 5 = 9, and the loop goes on gathering under the new limit.
                if (header_.size() == 4) header_need_ = 4 + (header_[2] | (header_[3] << 8));
            }
            if (header_.size() < header_need_) {
                if (input_exhausted()) throw ZipError("Truncated LZMA header");
                // `used` tells read() that the header bytes were taken, so it fetches more input
                // and calls again.
                return false;
            }
            start_raw_lzma();
            in = in.subspan(used);
        }
        strm_.next_in = in.data();
        strm_.avail_in = in.size();
        strm_.next_out = out.data() + produced;
        strm_.avail_out = out.size() - produced;
        // LZMA_FINISH tells liblzma that no more input will come, so a cut-off stream ends in an
        // error instead of waiting for more.
        lzma_ret ret = lzma_code(&strm_, input_exhausted() ? LZMA_FINISH : LZMA_RUN);
        // Added to, not assigned, because `used` may already count header bytes. If 9 of 16384
        // went to the header and the decoder takes the remaining 16375, the sum is 16384.
        used += in.size() - strm_.avail_in;
        produced = out.size() - strm_.avail_out;
        if (ret == LZMA_STREAM_END) return true;
        if (ret != LZMA_OK) throw ZipError(lzma_error_text(ret));
        return false;
    }

private:
    void start_raw_lzma() {
        // LZMA1 properties are five bytes, one for the coding parameters and four for the
        // dictionary size; another length is refused before liblzma sees it.
        if (header_need_ != 4 + 5) throw ZipError("Unsupported LZMA properties size");
        lzma_filter filter{LZMA_FILTER_LZMA1, nullptr};
        lzma_ret ret = lzma_properties_decode(&filter, nullptr, header_.data() + 4, 5);
        if (ret != LZMA_OK) throw ZipError(lzma_error_text(ret));
        auto* options = static_cast<lzma_options_lzma*>(filter.options);
        // liblzma allocated the options with malloc, as no allocator was passed, so free releases
        // them on each way out, throws included.
        std::unique_ptr<lzma_options_lzma, decltype(&free)> hold(options, &free);
        // lzma_raw_decoder takes no memory limit, unlike the XZ decoder, so the dictionary size is
        // checked by hand before anything is allocated for it.
        if (options->dict_size > decoder_memory_limit) throw ZipError(lzma_error_text(LZMA_MEMLIMIT_ERROR));
        // The end marker is optional in ZIP; with the declared size the decoder accepts either
        // form and stops at that size, so a lying size only ends the data early or as corrupt.
        options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        lzma_set_ext_size(*options, declared_size_);
        std::array<lzma_filter, 2> chain{{{LZMA_FILTER_LZMA1EXT, options}, {LZMA_VLI_UNKNOWN, nullptr}}};
        ret = lzma_raw_decoder(&strm_, chain.data());
        if (ret != LZMA_OK) throw ZipError(lzma_error_text(ret));
        ready_ = true;
    }

    // The initialiser lets lzma_end run in the destructor even when no decoder was ever started.
    lzma_stream strm_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    bool zip_lzma_ = false;
    std::uint64_t declared_size_ = 0;
    std::vector<std::uint8_t> header_;
    // Starts at the fixed four bytes and grows once they show the properties size.
    std::size_t header_need_ = 4;
};

class ZstdStream final : public DecodingStream {
public:
    ZstdStream(std::unique_ptr<EntryStream> raw, std::uint32_t crc) : DecodingStream(std::move(raw), crc) {
        dctx_ = ZSTD_createDStream();
        if (!dctx_) throw ZipError("Out of memory in zstd decoder");
        ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, 27);  // 128 MiB window at most
    }
    ~ZstdStream() override { ZSTD_freeDStream(dctx_); }

protected:
    bool step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& used,
              std::size_t& produced) override {
        // Both positions are local to the call; whatever zstd leaves unread is offered again by
        // read() through `used`.
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out.data(), out.size(), produced};
        std::size_t ret = ZSTD_decompressStream(dctx_, &output, &input);
        if (ZSTD_isError(ret)) throw ZipError(std::string("zstd: ") + ZSTD_getErrorName(ret));
        used = input.pos;
        produced = output.pos;
        // 0 means a frame is complete and flushed; ZIP holds one frame per entry.
        return ret == 0;
    }

private:
    ZSTD_DStream* dctx_ = nullptr;
};

}  // namespace

struct ZipArchive::Impl {
    zip_t* archive = nullptr;
    // Discards instead of closing: the archive is opened read-only, so there is nothing to write
    // back.
    ~Impl() {
        if (archive) zip_discard(archive);
    }
};

// The members below are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from ZipArchive holds no Impl and may only be assigned to or destroyed.
ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

ZipArchive ZipArchive::open(const std::filesystem::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive) throw ZipError(open_error_text(code));
    auto impl = std::make_unique<Impl>();
    impl->archive = archive;
    return ZipArchive(std::move(impl));
}

ZipArchive ZipArchive::open_memory(std::span<const std::uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer; it reads from the caller's bytes in place.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipError(text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        std::string text = zip_error_strerror(&error);
        // On failure the source still belongs to the caller. On success the archive takes it over,
        // so it is not freed below.
        zip_source_free(source);
        zip_error_fini(&error);
        throw ZipError(text);
    }
    zip_error_fini(&error);
    auto impl = std::make_unique<Impl>();
    impl->archive = archive;
    return ZipArchive(std::move(impl));
}

std::size_t ZipArchive::entry_count() const {
    zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

EntryInfo ZipArchive::entry(std::size_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag returns the name's stored bytes without conversion to UTF-8, matching what
    // find() compares against.
    if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &st) != 0) {
        throw ZipError(archive_error_text(impl_->archive));
    }
    EntryInfo info;
    // libzip flags which fields it could fill in; the others keep EntryInfo's defaults, such as
    // size 0.
    if (st.valid & ZIP_STAT_NAME) info.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) info.compressed_size = st.comp_size;
    if (st.valid & ZIP_STAT_COMP_METHOD) info.method = st.comp_method;
    if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) info.encrypted = st.encryption_method != ZIP_EM_NONE;
    return info;
}

std::optional<std::size_t> ZipArchive::find(std::string_view raw_name) const {
    // libzip compares C strings: a name with a NUL byte in it cannot match a stored name.
    if (raw_name.find('\0') != std::string_view::npos) return std::nullopt;
    // A string_view need not end in NUL, which the C call relies on, hence the copy.
    std::string name(raw_name);
    zip_int64_t index = zip_name_locate(impl_->archive, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    return static_cast<std::size_t>(index);
}

std::unique_ptr<EntryStream> ZipArchive::open_entry(std::size_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->archive, index, 0, &st) != 0) throw ZipError(archive_error_text(impl_->archive));
    const std::uint16_t method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0;
    const bool shim = method == method_lzma || method == method_xz || method == method_zstd;
    if (!shim) {
        zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
        if (!file) throw ZipError(archive_error_text(impl_->archive));
        return std::make_unique<LibzipStream>(file);
    }
    // The raw bytes of an encrypted entry would reach the decoder still encrypted, so it is
    // refused here with a clear message. On the other route libzip decides.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
        throw ZipError("Encrypted entries are not supported");
    }
    // ZIP_FL_COMPRESSED yields the bytes as stored, so the CRC of the content is left to
    // DecodingStream.
    zip_file_t* file = zip_fopen_index(impl_->archive, index, ZIP_FL_COMPRESSED);
    if (!file) throw ZipError(archive_error_text(impl_->archive));
    auto raw = std::make_unique<LibzipStream>(file);
    const std::uint32_t crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    if (method == method_zstd) return std::make_unique<ZstdStream>(std::move(raw), crc);
    auto stream = std::make_unique<LzmaStream>(std::move(raw), crc);
    if (method == method_xz) {
        stream->init_xz();
    } else {
        // UINT64_MAX is liblzma's value for an unknown size; the decoder then relies on the end
        // marker to stop.
        stream->init_lzma((st.valid & ZIP_STAT_SIZE) ? st.size : UINT64_MAX);
    }
    return stream;
}

std::vector<std::uint8_t> ZipArchive::read_all(EntryStream& stream, std::uint64_t max_bytes) {
    // Whole entries may be tens of megabytes each: only a few are inflated at once.
    runtime::WorkGate::Slot slot(runtime::decompression_gate());
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 65536> chunk;
    try {
        for (;;) {
            std::size_t n = stream.read(chunk);
            if (n == 0) break;
            // Tested before the append, so `out` never holds more than max_bytes. Content of
            // exactly max_bytes passes; one byte more throws.
            if (out.size() + n > max_bytes) {
                throw EntryTooLarge("Entry larger than " + std::to_string(max_bytes) + " bytes");
            }
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
    } catch (...) {
        // Reports capacity, not size, because growth can allocate more than the content fills. The
        // same report is made on success.
        slot.note_bytes(out.capacity());
        throw;
    }
    slot.note_bytes(out.capacity());
    return out;
}

std::vector<std::uint8_t> ZipArchive::read_entry(std::size_t index, std::uint64_t max_bytes) const {
    // Opening happens before read_all takes its gate slot, so an entry that cannot be opened fails
    // without using one.
    auto stream = open_entry(index);
    return read_all(*stream, max_bytes);
}

}  // namespace folioark::media::zip
