#include "media/pdf/library_budget.hpp"

// Use the std::shared_ptr forms of the qpdf API only.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFStreamFilter.hh>

#include <memory>
#include <mutex>

#include "media/pdf/stream_decode.hpp"

namespace folioark::media::pdf {
namespace {

using core::budget::BudgetExceeded;
using core::budget::WorkBudget;

thread_local LibraryBudgetScope* current_scope = nullptr;

// One filter's decoder as a pipeline of the library: the decoder, then (for predicted data) the
// predictor, then the library's next pipeline. What the decoder produces is charged before the
// predictor sees it; what goes to a pipeline that is not one of ours is what the library keeps,
// and stops at max_library_stream.
class BudgetedStage final : public Pipeline {
public:
    BudgetedStage(const StreamFilter& filter, const Prediction& prediction, Pipeline* next)
        : Pipeline("budgeted decode", next), to_next_(*this, next), counted_(*this) {
        DecodeSink* after_decoder = &to_next_;
        if (prediction.predictor > 1) {
            predictor_ = make_predictor(prediction, to_next_);
            after_decoder = predictor_.get();
        }
        counted_.next = after_decoder;
        decoder_ = make_decoder(filter, counted_);
    }

    void write(unsigned char const* data, size_t len) override {
        // A read whose budget is spent decodes nothing more, however the library goes on.
        if (auto* scope = LibraryBudgetScope::current()) scope->stop_if_spent();
        decoder_->put(data, len);
    }
    void finish() override { decoder_->end(); }

private:
    void charge(std::uint64_t bytes) {
        if (auto* scope = LibraryBudgetScope::current()) {
            scope->charge(bytes);
        } else {
            fallback_.inflate(bytes);
        }
    }
    [[noreturn]] void refuse(const std::string& text) {
        if (auto* scope = LibraryBudgetScope::current()) scope->refuse(text);
        throw BudgetExceeded(text);
    }

    struct Counted final : DecodeSink {
        explicit Counted(BudgetedStage& stage) : stage(stage) {}
        void put(const std::uint8_t* data, std::size_t size) override {
            stage.charge(size);
            next->put(data, size);
        }
        void end() override { next->end(); }
        BudgetedStage& stage;
        DecodeSink* next = nullptr;
    };

    struct ToNext final : DecodeSink {
        ToNext(BudgetedStage& stage, Pipeline* next)
            : stage(stage), next(next), kept_by_library(dynamic_cast<BudgetedStage*>(next) == nullptr) {}
        void put(const std::uint8_t* data, std::size_t size) override {
            if (kept_by_library) {
                if (size > max_library_stream - kept) {
                    stage.refuse("PDF stream decodes past " + std::to_string(max_library_stream) + " bytes");
                }
                kept += size;
            }
            next->write(data, size);
        }
        void end() override { next->finish(); }
        BudgetedStage& stage;
        Pipeline* next;
        bool kept_by_library;
        std::uint64_t kept = 0;
    };

    // Outside any read's scope each stream has a budget of its own.
    WorkBudget fallback_ = WorkBudget::for_size(0, "PDF");
    ToNext to_next_;
    Counted counted_;
    std::unique_ptr<DecodeSink> predictor_;
    std::unique_ptr<DecodeSink> decoder_;
};

enum class Kind { flate, lzw, plain, run_length };

int integer_or(QPDFObjectHandle parms, const char* key, int fallback) {
    auto value = parms.getKey(key);
    return value.isInteger() ? value.getIntValueAsInt() : fallback;
}

// Accepts what the library's own filters accept, and is as general or specialized as they are,
// so its decode levels choose the same streams as before.
class BudgetedFilter final : public QPDFStreamFilter {
public:
    BudgetedFilter(const char* name, Kind kind) : kind_(kind) { filter_.name = name; }

    bool setDecodeParms(QPDFObjectHandle parms) override {
        if (kind_ != Kind::flate && kind_ != Kind::lzw) return QPDFStreamFilter::setDecodeParms(parms);
        if (parms.isNull()) return true;
        if (!parms.isDictionary()) return false;
        prediction_.predictor = integer_or(parms, "/Predictor", 1);
        prediction_.colors = integer_or(parms, "/Colors", 1);
        prediction_.bits_per_component = integer_or(parms, "/BitsPerComponent", 8);
        prediction_.columns = integer_or(parms, "/Columns", 1);
        if (kind_ == Kind::lzw) filter_.early_change = integer_or(parms, "/EarlyChange", 1);
        return predictable(prediction_);
    }

    Pipeline* getDecodePipeline(Pipeline* next) override {
        stage_ = std::make_unique<BudgetedStage>(filter_, prediction_, next);
        return stage_.get();
    }

    bool isSpecializedCompression() override { return kind_ == Kind::run_length; }

private:
    Kind kind_;
    StreamFilter filter_;
    Prediction prediction_;
    std::unique_ptr<BudgetedStage> stage_;
};

void register_budgeted_filters() {
    struct Entry {
        const char* name;
        Kind kind;
    };
    static constexpr Entry entries[] = {
        {"/FlateDecode", Kind::flate},        {"/Fl", Kind::flate},         {"/LZWDecode", Kind::lzw},
        {"/LZW", Kind::lzw},                  {"/ASCII85Decode", Kind::plain}, {"/A85", Kind::plain},
        {"/ASCIIHexDecode", Kind::plain},     {"/AHx", Kind::plain},        {"/RunLengthDecode", Kind::run_length},
        {"/RL", Kind::run_length},
    };
    for (const auto& entry : entries) {
        QPDF::registerStreamFilter(entry.name, [entry] { return std::make_shared<BudgetedFilter>(entry.name, entry.kind); });
    }
}

}  // namespace

LibraryBudgetScope::LibraryBudgetScope(WorkBudget& budget) : budget_(budget), outer_(current_scope) {
    // Before the first document is loaded, and once: the library's table of filters is shared by
    // every thread and only read after this.
    static std::once_flag registered;
    std::call_once(registered, register_budgeted_filters);
    current_scope = this;
}

LibraryBudgetScope::~LibraryBudgetScope() { current_scope = outer_; }

LibraryBudgetScope* LibraryBudgetScope::current() { return current_scope; }

void LibraryBudgetScope::check() const {
    if (overrun_) std::rethrow_exception(overrun_);
}

void LibraryBudgetScope::stop_if_spent() const {
    if (overrun_) throw Stop{};
}

void LibraryBudgetScope::charge(std::uint64_t bytes) {
    stop_if_spent();
    try {
        budget_.inflate(bytes);
    } catch (...) {
        overrun_ = std::current_exception();
        throw Stop{};
    }
}

void LibraryBudgetScope::refuse(const std::string& text) {
    if (!overrun_) overrun_ = std::make_exception_ptr(BudgetExceeded(text));
    throw Stop{};
}

}  // namespace folioark::media::pdf
