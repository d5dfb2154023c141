/*
 * Works out where a file's samples lie and gathers them from consecutive chunks of any size,
 * hashing them at the end.
 */
#include "core/blob/document_samples.hpp"

#include "platform/crypto/crypto.hpp"

#include <algorithm>

namespace folioark::core::blob {
namespace {

constexpr int kLastSample = 10;

// Shifting by 2k multiplies by 4^k: k = -1 gives 0, 0 gives 1024, 1 gives 4096.
std::uint64_t sample_offset(int k) { return k < 0 ? 0 : std::uint64_t{kDocumentSampleBytes} << (2 * k); }

}  // namespace

std::vector<std::uint64_t> document_sample_offsets(std::uint64_t size) {
    std::vector<std::uint64_t> offsets;
    for (int k = -1; k <= kLastSample; ++k) {
        const std::uint64_t offset = sample_offset(k);
        if (offset >= size) break;
        offsets.push_back(offset);
    }
    return offsets;
}

void DocumentSampler::update(std::string_view chunk) {
    const std::uint64_t start = position_;
    const std::uint64_t end = start + chunk.size();
    position_ = end;
    for (int k = -1; k <= kLastSample; ++k) {
        // Clips the sample to this chunk: bytes 1000 to 1500 yield 1000-1024 for k = -1 and
        // 1024-1500 for k = 0, and the next chunk continues the latter.
        const std::uint64_t from = std::max(sample_offset(k), start);
        const std::uint64_t to = std::min(sample_offset(k) + kDocumentSampleBytes, end);
        if (from < to) samples_.append(chunk.substr(static_cast<std::size_t>(from - start), static_cast<std::size_t>(to - from)));
    }
}

std::string DocumentSampler::finish() const { return crypto::to_hex(crypto::md5(samples_)); }

}  // namespace folioark::core::blob
