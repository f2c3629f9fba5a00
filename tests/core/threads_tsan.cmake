# The channel, wake and runtime tests once more under ThreadSanitizer: four small sources, so it costs
# little and runs with the rest of the suite as core.threads_tsan. A sanitized build leaves it out: one
# program can't hold both ThreadSanitizer and AddressSanitizer.
if(TARVELO_TESTS AND NOT TARVELO_TSAN AND NOT TARVELO_SANITIZE)
  find_package(GTest REQUIRED)
  add_executable(test_core_threads_tsan
    src/core/channel.cpp src/core/runtime.cpp tests/core/channel_test.cpp tests/core/runtime_test.cpp)
  target_include_directories(test_core_threads_tsan PRIVATE src)
  target_compile_options(test_core_threads_tsan PRIVATE -fsanitize=thread -g -O1)
  target_link_options(test_core_threads_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(test_core_threads_tsan PRIVATE Threads::Threads fmt::fmt GTest::gtest GTest::gtest_main)
  add_test(NAME core.threads_tsan COMMAND test_core_threads_tsan)
  set_tests_properties(core.threads_tsan PROPERTIES TIMEOUT 600 ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
endif()
