#pragma once
// One chapter of an audiobook as a metadata provider reports it, in the "chapters" list of a
// fetched record's audiobook part.

#include "platform/json/record.hpp"

#include <cstdint>
#include <string>

namespace folioark::metadata {

struct FetchedAudiobookChapter {
    std::string title;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;

    static constexpr auto json_record() {
        using S = FetchedAudiobookChapter;
        using namespace json;
        return record("FetchedAudiobookChapter", required("title", &S::title), required("startMs", &S::start_ms),
                      required("endMs", &S::end_ms));
    }
};

}  // namespace folioark::metadata
