#pragma once
// The JSON text of a candidate, the only form in which one leaves the server (item detail,
// ISBN lookup, candidate stream events). Compact; absent members and empty lists are left
// out; floats keep a fraction (3.0) and write large and tiny magnitudes with a signed
// exponent (1e+16, 1.5e-6); non-finite floats are null.

#include "metadata/fetched_metadata.hpp"

#include <string>

namespace folioark::metadata {

void append_candidate_json(std::string& out, const FetchedMetadata& candidate);
std::string candidate_json(const FetchedMetadata& candidate);
// "null" when there is no candidate.
std::string candidate_json(const std::optional<FetchedMetadata>& candidate);

// A float in the candidate form; exposed for the records that share it.
void append_candidate_float(std::string& out, double value);

}  // namespace folioark::metadata
