# What Required (src/providers/catalog.hpp) refuses can only be seen by compiling it: required_compile.cpp
# is compiled with the providers layer's flags (sanitizers included) as it stands, which must build, and
# once per refused case, which must fail on a line of that file.
set(layer tarvelo_providers)
set(required_flags
  ${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION} -fsyntax-only
  "-I$<JOIN:$<TARGET_PROPERTY:${layer},INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>"
  "-D$<JOIN:$<TARGET_PROPERTY:${layer},INTERFACE_COMPILE_DEFINITIONS>,$<SEMICOLON>-D>"
  "$<TARGET_PROPERTY:${layer},COMPILE_OPTIONS>"
  "$<TARGET_PROPERTY:${layer},INTERFACE_COMPILE_OPTIONS>"
  # Records here leave out what they need not show.
  -Wno-missing-field-initializers
  ${CMAKE_SOURCE_DIR}/tests/providers/required_compile.cpp)
add_test(NAME providers.required_compile.taken
  COMMAND ${CMAKE_CXX_COMPILER} ${required_flags} COMMAND_EXPAND_LISTS)
foreach(case NULL_LITERAL NULL_CONSTANT)
  string(TOLOWER ${case} name)
  add_test(NAME providers.required_compile.${name}
    COMMAND ${CMAKE_CXX_COMPILER} -DREFUSE_${case} ${required_flags} COMMAND_EXPAND_LISTS)
  set_tests_properties(providers.required_compile.${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "required_compile\\.cpp:[0-9]+:[0-9]+: error:")
endforeach()
