#pragma once
// The start-up repair of books whose ingest stopped between the commit of their rows and the
// writing of their cover, thumbnail and sidecar (a crash, a kill, a power cut), and of the
// books a bulk import left without their covers' WebP companions. Defined in ingest.cpp beside
// the steps it repeats.

#include "service/ingest/ingest.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace folioark::service::ingest {

// For every book the ingest marked and did not finish: reads the stored payload again, writes
// the cover and thumbnails it lacks, the WebP companions of its stored pictures and the sidecar
// the settings ask for, then clears the mark.
// A book whose rows are gone loses its mark; one that fails keeps it for the next start (the
// failure is logged). Returns the number of books completed. Never throws.
// `take`, when given, chooses the marks to complete; the others are left as they are.
runtime::Task<std::int64_t> complete_pending_artifacts(IngestServices services,
                                                       std::function<bool(std::int64_t)> take = {});

// The server's periodic pass over the marks, for the books an import run beside the server
// left without their WebP companions: every `period`, the marks seen at the look before are
// completed, each once in the process's life. Runs until cancelled.
runtime::Task<void> watch_pending_artifacts(IngestServices services, std::chrono::steady_clock::duration period);

}  // namespace folioark::service::ingest
