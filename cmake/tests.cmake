# Every tests/<dir>/<name>_test.cpp is one test program, registered with CTest as <dir>.<name>.
# Tests of the Qt layers (tests/gui, tests/settings, tests/app) link the whole program but its main,
# since they drive the real windows through the program's own opener; every other test links only the
# layers without Qt. A tests/<dir>/*.cmake file is a hook for test programs of its own.
# A test file may ask for a desktop session of its own with a line near its top:
#   // test-session: <options of tests/support/session>
# Without that line the test runs in the session that scripts/test starts for the whole run.
find_package(GTest REQUIRED)

file(GLOB TARVELO_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/support/*.cpp)
if(TARVELO_SUPPORT_SOURCES)
  add_library(tarvelo_testsupport STATIC ${TARVELO_SUPPORT_SOURCES})
else()
  add_library(tarvelo_testsupport INTERFACE)
endif()
target_include_directories(tarvelo_testsupport INTERFACE tests)
target_link_libraries(tarvelo_testsupport INTERFACE tarvelo_engine GTest::gtest GTest::gmock)
if(TARVELO_SUPPORT_SOURCES)
  target_include_directories(tarvelo_testsupport PUBLIC tests)
  target_link_libraries(tarvelo_testsupport PUBLIC tarvelo_engine GTest::gtest GTest::gmock)
endif()
# What the tests of the Qt layers share that needs Qt's meta-objects (tests/support/qt).
file(GLOB TARVELO_QT_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/support/qt/*.cpp tests/support/qt/*.hpp)
add_library(tarvelo_testsupport_qt STATIC ${TARVELO_QT_SUPPORT_SOURCES})
target_link_libraries(tarvelo_testsupport_qt PUBLIC tarvelo_testsupport Qt6::DBus Qt6::Widgets)
set_target_properties(tarvelo_testsupport_qt PROPERTIES AUTOMOC ON)

# Where the checkout and the build are, for the tests to read at run time (tests/support/source_paths.hpp)
# rather than compiled in: objects that hold no path of the checkout are the same in every clone, so a
# clone elsewhere builds them from the compiler cache.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tarvelo-test-paths
  CONTENT "source=${CMAKE_SOURCE_DIR}\nbuild=${CMAKE_BINARY_DIR}\ncmake=${CMAKE_COMMAND}\n")

# The test programs are built for debugging, not speed (-Og), with line tables only (-g1): a failure's
# backtrace still names files and lines, and they compile in three fifths of the time -O2 with full
# debug information took. Their support keeps -O2, since the benchmarks run its servers beside what
# they measure; the layers keep -O2.
set(TARVELO_TEST_FLAGS "$<$<CONFIG:RelWithDebInfo>:-Og;-g1>")
if(TARVELO_SUPPORT_SOURCES)
  target_compile_options(tarvelo_testsupport PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

file(GLOB_RECURSE TARVELO_TEST_SOURCES CONFIGURE_DEPENDS tests/*_test.cpp)
foreach(src IN LISTS TARVELO_TEST_SOURCES)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(name ${rel} NAME_WE)
  string(REGEX REPLACE "_test$" "" name ${name})
  string(REPLACE "/" "." dir "${dir}")
  set(test_name "${dir}.${name}")
  set(target "test_${dir}_${name}")
  string(REPLACE "." "_" target ${target})
  add_executable(${target} ${src})
  target_link_libraries(${target} PRIVATE tarvelo_testsupport GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${TARVELO_TEST_FLAGS})
  string(REGEX REPLACE "\\..*" "" top "${dir}")
  if(top IN_LIST TARVELO_QT_LAYERS)
    target_link_libraries(${target} PRIVATE tarvelo_app tarvelo_testsupport_qt Qt6::Test)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
  endif()
  file(STRINGS ${src} session_line REGEX "^// test-session:" LIMIT_COUNT 1)
  if(session_line)
    string(REGEX REPLACE "^// test-session:[ ]*" "" session_opts "${session_line}")
    separate_arguments(session_opts UNIX_COMMAND "${session_opts}")
    add_test(NAME ${test_name}
      COMMAND ${CMAKE_SOURCE_DIR}/tests/support/session ${session_opts} -- $<TARGET_FILE:${target}>)
  else()
    add_test(NAME ${test_name} COMMAND ${target})
  endif()
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 600)
endforeach()

# Tests that need more of the build than their own program name it in REQUIRED_FILES, so that
# scripts/test -R builds it too: the install test installs the program, and scripts/run's test, the
# program test, the second start's test and the Wayland test start it.
set_tests_properties(data.install scripts.run gui.program app.second_start app.wayland
  PROPERTIES REQUIRED_FILES $<TARGET_FILE:tarvelo>)
# Every moc output of the program's Qt layers and of the tests' Qt support.
set_tests_properties(layout.moc PROPERTIES REQUIRED_FILES
  "$<TARGET_FILE:tarvelo_gui>;$<TARGET_FILE:tarvelo_settings>;$<TARGET_FILE:tarvelo_app>;$<TARGET_FILE:tarvelo_testsupport_qt>")

file(GLOB TARVELO_TEST_HOOKS CONFIGURE_DEPENDS tests/*/*.cmake)
foreach(hook IN LISTS TARVELO_TEST_HOOKS)
  include(${hook})
endforeach()
