#pragma once
// Candidate metadata from the online providers, under "/api/v1/books": the candidate
// stream of one book (server-sent events), the ISBN lookup and one provider item in detail.

#include "api/app/route.hpp"

namespace folioark::api::metadata {

RouteTable routes();

}  // namespace folioark::api::metadata
