#pragma once
// Saves a loaded PDF document whole, with every object under the number and generation it
// had. qpdf's own writer renumbers objects, and other files, bookmarks and our own rules
// ("the new Info object is one above the highest") count on numbers staying put.

#include <functional>
#include <string_view>
#include <vector>

class QPDF;

namespace folioark::media::pdf {

// Receives the output in order; may throw to stop the save.
using PdfByteSink = std::function<void(std::string_view)>;

// Writes the header with the loaded version, every object of the loaded cross-reference
// data plus the objects numbered in `created`, and a cross-reference section of the form
// the loaded file ended with: a classic table, or an uncompressed cross-reference stream.
// Objects that sat in object streams are written as plain objects (nothing is
// compressed); the object streams and old cross-reference streams, whose content is
// rebuilt here, leave free entries (a stream form reuses the newest one's number).
// Stream data is copied as stored, with its filters. Throws what qpdf throws for an
// object that cannot be read, and whatever the sink throws.
void save_keeping_object_numbers(QPDF& pdf, const std::vector<int>& created, const PdfByteSink& sink);

}  // namespace folioark::media::pdf
