#pragma once
// What reading one file may cost the server, whichever road the file came in on. A read makes one
// budget from the file (WorkBudget::for_file) at its top and hands it down to every parser and
// decoder it calls: the archive and ZIP readers, the XML reader, the PDF stream decoder, the tag
// and image readers. Each counts what it does against the same three bounds:
// - bytes inflated or decoded, over every entry, stream and filter stage the read passes, whether
//   it keeps them or not (a solid archive inflates what it skips, a filter chain decodes every
//   stage);
// - items kept: elements, names, tags, entries held until the read returns;
// - work done: steps that inflate nothing and keep nothing but still cost time.
// Past any of them the read stops with BudgetExceeded, whose text says which bound and by whom
// ("Archive inflates past 536870912 bytes"), so a road answers it as a file it cannot read.
// The charges are also where a read learns that it is no longer wanted: run as file work whose
// requester is gone, or while the server stops, it ends at a charge with runtime::FileWorkStop
// (platform/runtime/stop_point.hpp), which its road sees as the requester's or the server's
// affair, never as a fault of the file.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace folioark::core::budget {

class BudgetExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WorkLimits {
    std::uint64_t bytes = 0;
    std::uint64_t items = 0;
    std::uint64_t steps = 0;
};

// Bytes decoded: sixteen times the file and never less than 512 MiB, which leaves room for every
// honest book or comic to be read end to end and none for a bomb. Items kept: one for every 2
// bytes of the file, at least 4 million, at most 16 million (a kept item costs far more than
// the bytes that name it, and a compressed file names many in few bytes). Steps: sixty-four for every byte, at least 256 million.
WorkLimits limits_for_size(std::uint64_t file_size);

class WorkBudget {
public:
    // `subject` names the file in the texts: "Archive", "PDF", "EPUB".
    WorkBudget(WorkLimits limits, std::string subject);
    // The limits for the file's size; the floor when its size cannot be read.
    static WorkBudget for_file(const std::filesystem::path& path, std::string subject);
    // The limits for bytes already in memory, for a read that is handed bytes rather than a file.
    static WorkBudget for_size(std::uint64_t size, std::string subject);

    // Counts `bytes` more inflated or decoded; "{subject} inflates past {limit} bytes" once the
    // total would go over the limit.
    void inflate(std::uint64_t bytes);
    // Counts `items` more kept; "{subject} holds more than {limit} items".
    void keep(std::uint64_t items = 1);
    // Counts `steps` more done; "{subject} takes more than {limit} steps to read".
    void work(std::uint64_t steps = 1);

    const WorkLimits& limits() const { return limits_; }
    const WorkLimits& spent() const { return spent_; }
    const std::string& subject() const { return subject_; }

private:
    // Asks whether the read is still wanted every few charges and before any large one.
    void stop_point(std::uint64_t amount);

    WorkLimits limits_;
    WorkLimits spent_;
    std::string subject_;
    std::uint32_t charges_since_asked_ = 0;
};

}  // namespace folioark::core::budget
