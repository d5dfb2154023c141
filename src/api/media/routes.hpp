#pragma once
// The pictures the web client shows, under "/api/v1/media": book covers and thumbnails (and
// their audiobook forms), author photos and the covers of files waiting in the bookdrop.

#include "api/app/route.hpp"

namespace folioark::api::media {

RouteTable routes();

}  // namespace folioark::api::media
