// The main of the test programs that run code which starts this same program as a child
// process (the bounded cover extraction): such a run does the child's work, any other runs the
// tests.

#include "service/covers/cover_sources.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (folioark::service::covers::is_cover_extraction_child(argc, argv))
        return folioark::service::covers::run_cover_extraction_child(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
