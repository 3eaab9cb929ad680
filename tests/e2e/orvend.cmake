# End-to-end tests of orvend, and of both programs together. Every run of orvend goes through
# the harness, which preloads the seam and refuses to start it where the clock could be set.
add_library(orvend_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/orvend_harness.cpp)
target_link_libraries(orvend_harness PUBLIC support GTest::gtest)
add_dependencies(orvend_harness orvend seam)

add_executable(test_orvend ${CMAKE_CURRENT_LIST_DIR}/test_orvend.cpp)
target_link_libraries(test_orvend PRIVATE orvend_harness GTest::gtest_main)
gtest_discover_tests(test_orvend PROPERTIES LABELS e2e)

add_executable(test_together ${CMAKE_CURRENT_LIST_DIR}/test_together.cpp)
target_link_libraries(test_together PRIVATE orvend_harness GTest::gtest_main)
add_dependencies(test_together vaskorad)
gtest_discover_tests(test_together PROPERTIES LABELS e2e)

# Inside the private test network the whole binary is one test.
add_executable(test_orvend_testnet ${CMAKE_CURRENT_LIST_DIR}/test_orvend_testnet.cpp)
target_link_libraries(test_orvend_testnet PRIVATE orvend_harness testnet_hosts GTest::gtest_main)
add_testnet_test(NAME e2e_orvend_testnet COMMAND test_orvend_testnet)

# Over a link that delays every frame 10 ms each way, between two test hosts: the whole
# binary is one test on the client host, against vaskorad on the server host.
add_executable(test_orvend_delay ${CMAKE_CURRENT_LIST_DIR}/test_orvend_delay.cpp)
target_link_libraries(test_orvend_delay PRIVATE orvend_harness GTest::gtest_main)
add_dependencies(test_orvend_delay vaskorad)
add_test(NAME e2e_orvend_delayed_link
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/netns/delayed-link 10 $<TARGET_FILE:vaskorad>
                 $<TARGET_FILE:test_orvend_delay>)
set_tests_properties(e2e_orvend_delayed_link PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;testnet" TIMEOUT 300)
