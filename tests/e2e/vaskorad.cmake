# End-to-end tests of vaskorad: the real binary on a free port, its calls bent by the seam.
add_executable(test_vaskorad ${CMAKE_CURRENT_SOURCE_DIR}/test_vaskorad.cpp)
target_link_libraries(test_vaskorad PRIVATE support GTest::gtest_main)
gtest_discover_tests(test_vaskorad PROPERTIES TIMEOUT 120)

# Callers from the test network's named, unnamed and long-named addresses.
add_executable(test_vaskorad_testnet ${CMAKE_CURRENT_SOURCE_DIR}/test_vaskorad_testnet.cpp)
target_link_libraries(test_vaskorad_testnet PRIVATE support testnet_hosts GTest::gtest_main)
add_testnet_test(NAME vaskorad_testnet COMMAND test_vaskorad_testnet)

# Callers whose names the test network's own name server gives at once, late or never.
add_executable(test_vaskorad_names ${CMAKE_CURRENT_SOURCE_DIR}/test_vaskorad_names.cpp)
target_link_libraries(test_vaskorad_names PRIVATE support testnet_hosts GTest::gtest_main)
add_testnet_test(NAME vaskorad_names DNS COMMAND test_vaskorad_names)
set_tests_properties(vaskorad_names PROPERTIES TIMEOUT 300)

# Both programs over IPv6 and IPv4 in the test network; the names its name server gives too.
add_executable(test_ipv6_testnet ${CMAKE_CURRENT_SOURCE_DIR}/test_ipv6_testnet.cpp)
target_link_libraries(test_ipv6_testnet PRIVATE orvend_harness testnet_hosts GTest::gtest_main)
# The name server's case runs only in ipv6_testnet_names, which has it.
add_testnet_test(NAME ipv6_testnet COMMAND test_ipv6_testnet --gtest_filter=-Ipv6Testnet.AnIpv6CallerIsNamedByTheNetworksNameServer)
add_testnet_test(NAME ipv6_testnet_names DNS COMMAND test_ipv6_testnet --gtest_filter=Ipv6Testnet.AnIpv6CallerIsNamedByTheNetworksNameServer)

# Honest callers keep their names while many silent reverse zones are asked: each rate and
# family its own test, so that they run side by side.
add_executable(test_vaskorad_attack ${CMAKE_CURRENT_SOURCE_DIR}/test_vaskorad_attack.cpp)
target_link_libraries(test_vaskorad_attack PRIVATE support testnet_hosts dns_responder GTest::gtest_main)
foreach(attack IN ITEMS OneSilentCallerASecondIpv4 TenSilentCallersASecondIpv4 FiftySilentCallersASecondIpv4
                        OneSilentCallerASecondIpv6 TenSilentCallersASecondIpv6 FiftySilentCallersASecondIpv6
                        TenSilentZonesASecondIpv4 FiftySilentZonesASecondIpv6 TenNeverRepeatedNetworksASecond
                        AnHonestZoneAnsweringIn3Seconds)
  add_testnet_test(NAME vaskorad_attack_${attack} DNS COMMAND test_vaskorad_attack
                   --gtest_filter=VaskoradAttack.${attack})
  set_tests_properties(vaskorad_attack_${attack} PROPERTIES TIMEOUT 300)
endforeach()
add_testnet_test(NAME vaskorad_attack_many_callers DNS COMMAND test_vaskorad_attack
                 --gtest_filter=VaskoradAttack.TenThousandCallersKeepTheirNames)
set_tests_properties(vaskorad_attack_many_callers PROPERTIES TIMEOUT 300)
add_testnet_test(NAME vaskorad_attack_flat DNS COMMAND test_vaskorad_attack
                 --gtest_filter=VaskoradAttack.MemoryAndDescriptorsStayFlat)
set_tests_properties(vaskorad_attack_flat PROPERTIES TIMEOUT 300)

# An output that cannot keep up: a slow reader, a stopped one, a disk that fills and frees.
add_executable(test_vaskorad_output ${CMAKE_CURRENT_SOURCE_DIR}/test_vaskorad_output.cpp)
target_link_libraries(test_vaskorad_output PRIVATE support testnet_hosts GTest::gtest_main)
foreach(output IN ITEMS ASlowReaderCostsNoCallerTheTime LinesBeyondTheBoundAreCountedInTheirPlace
                        ADiskThatFillsAndFreesLosesNoLineUnsaid)
  add_testnet_test(NAME vaskorad_output_${output} COMMAND test_vaskorad_output --gtest_filter=VaskoradOutput.${output})
  set_tests_properties(vaskorad_output_${output} PROPERTIES TIMEOUT 300)
endforeach()

# Started as a service manager starts it: on a passed socket, telling when it is ready.
add_executable(test_vaskorad_service_manager ${CMAKE_CURRENT_SOURCE_DIR}/test_vaskorad_service_manager.cpp)
target_link_libraries(test_vaskorad_service_manager PRIVATE support GTest::gtest_main)
gtest_discover_tests(test_vaskorad_service_manager PROPERTIES TIMEOUT 120 LABELS e2e_tsan)

# On two and on four CPUs, a service thread on each: every request's line, in place order
# (also under ThreadSanitizer).
add_executable(test_vaskorad_cpus ${CMAKE_CURRENT_SOURCE_DIR}/test_vaskorad_cpus.cpp)
target_link_libraries(test_vaskorad_cpus PRIVATE support testnet_hosts dns_responder GTest::gtest_main)
foreach(cpus IN ITEMS Two Four)
  add_testnet_test(NAME vaskorad_cpus_${cpus} DNS COMMAND test_vaskorad_cpus
                   --gtest_filter=VaskoradCpus.EveryRequestHasItsLineInPlaceOrderOn${cpus}Cpus)
  set_tests_properties(vaskorad_cpus_${cpus} PROPERTIES TIMEOUT 300 LABELS "testnet;tsan")
endforeach()
