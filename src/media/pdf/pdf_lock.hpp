#pragma once
// One process-wide lock held by every operation that loads a PDF document (metadata
// reading and writing, page and info operations of the readers), so that at most one
// document is open at a time and a large file cannot multiply the memory it takes.

#include <mutex>

namespace folioark::media::pdf {

std::mutex& pdf_lock();

}  // namespace folioark::media::pdf
