#pragma once
// Decoding a PDF stream's filter chain ourselves, stage by stage, so that what every stage
// produces counts against the read's budget: a chain such as [/FlateDecode /FlateDecode
// /ASCIIHexDecode] over gigabytes of blanks decodes to nothing, but only after its middle stage
// has inflated all of them, which the library's own decoder would do unbounded.
// Nothing is held between stages: each passes its output on as it comes; only the last stage's
// output is kept, up to `max_output` bytes.

#include "core/budget/work_budget.hpp"

#include <cstdint>
#include <memory>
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

// One stage of a decode: takes its input in pieces and passes its output on as it comes.
class DecodeSink {
public:
    virtual ~DecodeSink() = default;
    virtual void put(const std::uint8_t* data, std::size_t size) = 0;
    virtual void end() = 0;
};

// The decoder of one filter, writing into `next` (which must outlive it). Its predictor, if any,
// is not applied here (see make_predictor). StreamDecodeError for a filter not decoded here.
std::unique_ptr<DecodeSink> make_decoder(const StreamFilter& filter, DecodeSink& next);

// /DecodeParms of a /FlateDecode or /LZWDecode filter whose data is predicted.
struct Prediction {
    int predictor = 1;  // 1: none, 2: TIFF, 10-15: PNG (each row names its own)
    int colors = 1;
    int bits_per_component = 8;  // 1, 2, 4, 8 or 16
    int columns = 1;
};

// The longest row a predictor is undone over; rows are held whole while they are undone.
inline constexpr std::uint64_t max_predicted_row = 4ull * 1024 * 1024;

// Whether the parameters describe rows that make_predictor undoes.
bool predictable(const Prediction& prediction);

// Undoes the predictor row by row as the data passes on to `next`; a last row cut short is undone
// as far as it goes. StreamDecodeError for a PNG row that names no PNG predictor.
std::unique_ptr<DecodeSink> make_predictor(const Prediction& prediction, DecodeSink& next);

// The stream's content after every filter, first filter first. Throws StreamDecodeError when
// the chain cannot decode the data, and BudgetExceeded when a stage's output passes the
// budget's bytes or the last stage's passes `max_output` ("{subject} stream decodes past N bytes").
std::string decode_stream(std::string_view raw, const std::vector<StreamFilter>& filters, std::uint64_t max_output,
                          core::budget::WorkBudget& budget);

}  // namespace folioark::media::pdf
