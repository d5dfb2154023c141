#pragma once
// The PDF annotation document route group, under "/api/v1/pdf-annotations".

#include "api/app/route.hpp"

namespace folioark::api::pdf_annotations {

RouteTable routes();

}  // namespace folioark::api::pdf_annotations
