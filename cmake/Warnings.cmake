# Warnings are always on. They are errors with KY_WERROR=ON, given to CMake or
# set in the environment, and whenever the environment sets CI: the environment
# wins over what an earlier configure run left in the cache, so a build folder
# first configured by hand still fails on a warning under CI.
option(KY_WERROR "Treat warnings as errors" OFF)
set(_ky_env_ci "$ENV{CI}")
set(_ky_env_werror "$ENV{KY_WERROR}")
if(_ky_env_ci OR _ky_env_werror)
  set(KY_WERROR ON)
endif()
if(KY_WERROR)
  message(STATUS "Warnings are errors")
endif()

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
