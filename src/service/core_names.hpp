#pragma once
// Services are written against the data layer: its namespaces (db, repository, models, blob,
// query …) and its error types are named from every service without the core:: prefix.

namespace folioark::core {}

namespace folioark::service {
using namespace folioark::core;
}  // namespace folioark::service
