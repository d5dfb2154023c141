/*
 * Serialises a chapter list by streaming its chapters, in list order, through a JSON writer that
 * appends to one string.
 */
#include "media/audio/chapter_info.hpp"

#include "platform/json/writer.hpp"

namespace folioark::media {

std::string chapters_to_json(const std::vector<AudiobookChapterInfo>& chapters) {
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    for (const auto& chapter : chapters) {
        writer.begin_object();
        writer.key("index");
        writer.integer(chapter.index);
        writer.key("title");
        writer.string(chapter.title);
        writer.key("startTimeMs");
        writer.integer(chapter.start_time_ms);
        writer.key("endTimeMs");
        writer.integer(chapter.end_time_ms);
        writer.key("durationMs");
        // Written as stored and not derived from the two times above, so whoever fills the struct
        // must keep the three consistent.
        writer.integer(chapter.duration_ms);
        writer.end_object();
    }
    writer.end_array();
    return out;
}

}  // namespace folioark::media
