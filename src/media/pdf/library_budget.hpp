#pragma once
// What the PDF library decodes for us counts against the read's budget. Loading a document makes
// the library decode its cross-reference streams, and resolving an object decodes the object
// stream that holds it; a few kilobytes of such a stream can inflate to gigabytes, all kept in
// memory. The library's decoders for the general filters (/FlateDecode, /LZWDecode with their
// PNG and TIFF predictors, /ASCII85Decode, /ASCIIHexDecode, /RunLengthDecode) are replaced, once
// for the process, by ours, which charge every stage's output to the budget of the read running
// on the calling thread: the one its LibraryBudgetScope names, or, outside any, one of the
// file-size floor for each stream.
// (Kept free of C++20-only headers and of the library's own: the files that use the library
// build as C++17 where its headers need it.)

#include "core/budget/work_budget.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace folioark::media::pdf {

// The most a stream decoded by the library for us may come to; the library keeps it whole. An
// object stream or cross-reference stream of an honest document is far smaller (two million
// objects take 14 MiB of cross-reference data).
inline constexpr std::uint64_t max_library_stream = 16ull * 1024 * 1024;

// Names the budget of the read on this thread for as long as it lives; scopes nest (the inner
// one counts). Every use of the library in the PDF code is inside one.
class LibraryBudgetScope {
public:
    explicit LibraryBudgetScope(core::budget::WorkBudget& budget);
    ~LibraryBudgetScope();
    LibraryBudgetScope(const LibraryBudgetScope&) = delete;
    LibraryBudgetScope& operator=(const LibraryBudgetScope&) = delete;

    // Runs `read`, the whole of a read's use of the library. Past the budget a decoder stops the
    // library's work at once, by an exception the library does not take for damaged data (it goes
    // on from those: a warning, an object read as null, a cross-reference table rebuilt by
    // scanning the file); it ends `read` here with the budget's refusal (BudgetExceeded, or
    // whatever else the budget's charge threw).
    template <typename Fn>
    auto run(Fn&& read) -> decltype(read()) {
        try {
            return read();
        } catch (const Stop&) {
            check();
            throw;
        }
    }

    // Throws the refusal the decoders met, if they met one: after a library call that may have
    // swallowed it all the same.
    void check() const;

    // Counts `bytes` a library decoder produced; stops past the budget (and remembers why).
    void charge(std::uint64_t bytes);
    // Records a refusal the decoders made themselves (a stream past max_library_stream) and stops.
    [[noreturn]] void refuse(const std::string& text);
    // Stops a decoder that would start after the budget is spent.
    void stop_if_spent() const;

    // The scope of the read on this thread, or null.
    static LibraryBudgetScope* current();

private:
    // Not a std::exception, which the library would catch.
    struct Stop {};

    core::budget::WorkBudget& budget_;
    std::exception_ptr overrun_;
    LibraryBudgetScope* outer_;
};

}  // namespace folioark::media::pdf
