#pragma once
// The samples a KOReader device's default ("binary") document id is the MD5 of: 1,024 bytes of
// the file at offsets 0 and 1024 * 4^k for k = 0..10, stopping at the first offset at or past
// the end (a sample cut short by the end counts as it is). Kept here so that every road that
// reads a stored payload whole (the scan among them) can take the id on its way.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::blob {

inline constexpr std::size_t kDocumentSampleBytes = 1024;

// The offsets of the samples of a file of `size` bytes, in order.
std::vector<std::uint64_t> document_sample_offsets(std::uint64_t size);

// Takes the samples from the bytes of a whole file as they pass, in order.
class DocumentSampler {
public:
    void update(std::string_view chunk);
    // 32 lower-case hex digits: the MD5 of the samples of the bytes seen.
    std::string finish() const;

private:
    std::uint64_t position_ = 0;
    std::string samples_;
};

}  // namespace folioark::core::blob
