#pragma once
// The start-up repair of books whose ingest stopped between the commit of their rows and the
// writing of their cover, thumbnail and sidecar (a crash, a kill, a power cut), and of the
// books a bulk import left without their covers' WebP companions. Defined in ingest.cpp beside
// the steps it repeats.

#include "service/ingest/ingest.hpp"

#include <cstdint>

namespace folioark::service::ingest {

// For every book the ingest marked and did not finish: reads the stored payload again, writes
// the cover and thumbnails it lacks, the WebP companions of its stored pictures and the sidecar
// the settings ask for, then clears the mark.
// A book whose rows are gone loses its mark; one that fails keeps it for the next start (the
// failure is logged). Returns the number of books completed. Never throws.
runtime::Task<std::int64_t> complete_pending_artifacts(IngestServices services);

}  // namespace folioark::service::ingest
