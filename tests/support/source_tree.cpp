/*
 * Returns two paths from macros that this unit's compile command must define.
 */
#include "support/source_tree.hpp"

namespace folioark::test {

const char* source_dir() { return FOLIOARK_TREE_SOURCE_DIR; }
const char* binary_dir() { return FOLIOARK_TREE_BINARY_DIR; }

}  // namespace folioark::test
