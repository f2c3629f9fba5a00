// Where the checkout, its fixtures and the build are, for the tests and benchmarks that read them. Read
// at run time from the file the build writes beside itself (tarvelo-test-paths), found from the running
// program's own folder upwards, so that no compiled test holds the checkout's path: a clone elsewhere
// compiles to the same objects and builds from the compiler cache. Without that file (a program moved
// out of its build) it ends the program with a message that says so.
#pragma once

#include <filesystem>

namespace tarvelo::testing {

std::filesystem::path source_dir();      // the checkout
std::filesystem::path build_dir();       // the build folder
std::filesystem::path cmake_program();   // the cmake that configured the build
std::filesystem::path fixtures_dir();    // tests/fixtures of the checkout
std::filesystem::path session_script();  // tests/support/session of the checkout

}  // namespace tarvelo::testing
