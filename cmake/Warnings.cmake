# Warnings are always on; under CI (the CI environment variable set) or with
# KY_WERROR=ON they are errors.
if(DEFINED ENV{CI} AND NOT DEFINED KY_WERROR)
  set(KY_WERROR ON)
endif()
option(KY_WERROR "Treat warnings as errors" OFF)

function(ky_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Woverloaded-virtual -Wformat=2 -Wno-unused-parameter)
  # g++ 12 reports -Wrestrict on std::string concatenation in optimised builds
  # (a known false positive of its inliner), so that check is off for it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(KY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
