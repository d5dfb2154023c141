#pragma once
// Where the checkout and the build directory are, for tests that read fixtures, docs and
// scripts from the tree. Every test source sees these through FOLIOARK_SOURCE_DIR and
// FOLIOARK_BINARY_DIR; the paths themselves are compiled into one small file, so that the test
// units' own compile commands name no path and a clone at another path finds them in the
// compiler cache.

namespace folioark::test {

const char* source_dir();
const char* binary_dir();

}  // namespace folioark::test
