#pragma once
// Device calls whose handlers have not landed yet: they answer 501 with a text naming what is
// missing, rather than a made-up success the device would act on.

#include "api/app/route.hpp"

#include <string_view>

namespace folioark::api::kobo {

RouteHandler not_yet(std::string_view what);

}  // namespace folioark::api::kobo
