add_executable(test_identification ${CMAKE_CURRENT_SOURCE_DIR}/test_identification.cpp)
target_link_libraries(test_identification PRIVATE GTest::gtest_main)
target_compile_definitions(test_identification PRIVATE
  VASKORAD_PATH="$<TARGET_FILE:vaskorad>" ORVEND_PATH="$<TARGET_FILE:orvend>")
add_dependencies(test_identification vaskorad orvend)
gtest_discover_tests(test_identification)
