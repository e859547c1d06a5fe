# ky_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [THREADS])
# Builds one GoogleTest program and registers its cases with CTest. THREADS marks
# a suite that runs real threads: it gets the label "threads", which the tsan
# workflow selects.
include(GoogleTest)
find_package(GTest REQUIRED)

function(ky_add_gtest name)
  cmake_parse_arguments(ARG "THREADS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  ky_set_warnings(${name})
  # One label per suite: gtest_discover_tests flattens PROPERTIES into one
  # list, so a list-valued label would swallow the properties after it.
  if(ARG_THREADS)
    set(label threads)
  else()
    set(label unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()

# ky_add_gtest_folder([LIBS <targets...>])
# Every <name>_test.cpp of the calling folder becomes one test program
# <folder>_<name>; files named <name>_mt_test.cpp run real threads and get the
# "threads" label. One program per file keeps a broken file from breaking the
# rest of the folder and lets a single suite be built on its own.
function(ky_add_gtest_folder)
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(ARG_PREFIX)
    set(prefix ${ARG_PREFIX})
  else()
    get_filename_component(prefix ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    if(stem MATCHES "_mt$")
      ky_add_gtest(${prefix}_${stem} SOURCES ${src} LIBS ${ARG_LIBS} THREADS)
    else()
      ky_add_gtest(${prefix}_${stem} SOURCES ${src} LIBS ${ARG_LIBS})
    endif()
  endforeach()
endfunction()

# Adds every .cpp of <dir> to <target>.
function(ky_glob_sources target dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(srcs)
    target_sources(${target} PRIVATE ${srcs})
  endif()
endfunction()

# Adds every .cpp of <dir> and of the folders below it to <target>.
function(ky_glob_sources_recursive target dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(srcs)
    target_sources(${target} PRIVATE ${srcs})
  endif()
endfunction()

# Adds every folder below the calling folder that has a CMakeLists.txt.
function(ky_add_test_subfolders)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${dirs})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
