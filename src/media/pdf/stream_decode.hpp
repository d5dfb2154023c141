#pragma once
// Decoding a PDF stream's filter chain ourselves, stage by stage, so that what every stage
// produces counts against the read's budget: a chain such as [/FlateDecode /FlateDecode
// /ASCIIHexDecode] over gigabytes of blanks decodes to nothing, but only after its middle stage
// has inflated all of them, which the library's own decoder would do unbounded.
// Nothing is held between stages: each passes its output on as it comes; only the last stage's
// output is kept, up to `max_output` bytes.

#include "core/budget/work_budget.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::pdf {

// The data cannot be decoded by the chain it names (damaged data, an unknown filter, parameters
// we do not apply): the caller may read the stream as stored.
class StreamDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StreamFilter {
    std::string name;       // "/FlateDecode", "/Fl", "/ASCIIHexDecode", ...
    int predictor = 1;      // /DecodeParms /Predictor; only 1 (none) is applied
    int early_change = 1;   // /DecodeParms /EarlyChange of /LZWDecode
};

// The stream's content after every filter, first filter first. Throws StreamDecodeError when
// the chain cannot decode the data, and BudgetExceeded when a stage's output passes the
// budget's bytes or the last stage's passes `max_output` ("{subject} stream decodes past N bytes").
std::string decode_stream(std::string_view raw, const std::vector<StreamFilter>& filters, std::uint64_t max_output,
                          core::budget::WorkBudget& budget);

}  // namespace folioark::media::pdf
