# Both programs started as an administrator would in a hostile world. One label, matched by
# both `ctest -L e2e` and `ctest -L tsan` (labels are matched as patterns): a list of two would
# not survive test discovery.
add_executable(test_surroundings ${CMAKE_CURRENT_LIST_DIR}/test_surroundings.cpp)
target_link_libraries(test_surroundings PRIVATE orvend_harness GTest::gtest_main)
add_dependencies(test_surroundings vaskorad)
gtest_discover_tests(test_surroundings PROPERTIES LABELS e2e_tsan TIMEOUT 120)
