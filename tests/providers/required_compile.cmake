# What Required (src/providers/catalog.hpp) refuses can only be seen by compiling it: required_compile.cpp
# is compiled with the providers layer's flags (sanitizers included) as it stands, which must build, and
# once per refused case, which must stop at its first error: the refusal itself, on the line marked
# "refused by <case>".
set(layer tarvelo_providers)
set(required_source ${CMAKE_SOURCE_DIR}/tests/providers/required_compile.cpp)
set(required_flags
  ${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION} -fsyntax-only
  "-I$<JOIN:$<TARGET_PROPERTY:${layer},INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>"
  "-D$<JOIN:$<TARGET_PROPERTY:${layer},INTERFACE_COMPILE_DEFINITIONS>,$<SEMICOLON>-D>"
  "$<TARGET_PROPERTY:${layer},COMPILE_OPTIONS>"
  "$<TARGET_PROPERTY:${layer},INTERFACE_COMPILE_OPTIONS>"
  # Records here leave out what they need not show.
  -Wno-missing-field-initializers
  ${required_source})
add_test(NAME providers.required_compile.taken
  COMMAND ${CMAKE_CXX_COMPILER} ${required_flags} COMMAND_EXPAND_LISTS)

# The marked lines' numbers are read again whenever the file changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${required_source})
file(READ ${required_source} required_text)
# GCC's words for each refusal; the quotes around names follow the locale, so they are left out.
set(refusal_NULL_LITERAL
  "use of deleted function [^\n]*Required<R \\(\\*\\)\\(Args \\.\\.\\.\\)>::Required\\(std::nullptr_t\\)")
set(refusal_NULL_CONSTANT "could not convert [^\n]*NO_SUBTITLE[^\n]* to [^\n]*Required<")
foreach(case NULL_LITERAL NULL_CONSTANT)
  string(FIND "${required_text}" "// refused by ${case}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "${required_source} marks no line \"refused by ${case}\"")
  endif()
  string(SUBSTRING "${required_text}" 0 ${at} before)
  string(REGEX MATCHALL "\n" breaks "${before}")
  list(LENGTH breaks line)
  math(EXPR line "${line} + 1")
  string(TOLOWER ${case} name)
  # -Wfatal-errors: a mistake anywhere before the refusal is the error shown, and fails the test.
  add_test(NAME providers.required_compile.${name}
    COMMAND ${CMAKE_CXX_COMPILER} -DREFUSE_${case} -Wfatal-errors ${required_flags} COMMAND_EXPAND_LISTS)
  set_tests_properties(providers.required_compile.${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "required_compile\\.cpp:${line}:[0-9]+: error: ${refusal_${case}}")
endforeach()
