# KY_SANITIZE: "" (none), "address" (AddressSanitizer + UndefinedBehaviorSanitizer),
# "thread" (ThreadSanitizer) or "fuzzer" (clang only: AddressSanitizer and
# UndefinedBehaviorSanitizer with libFuzzer's coverage in every target; the
# fuzz targets link libFuzzer itself). Applied to every target of the tree.
set(KY_SANITIZE "" CACHE STRING "Sanitizer set: address, thread or fuzzer")
if(KY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KY_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(KY_SANITIZE STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KY_SANITIZE=fuzzer needs clang (libFuzzer); use the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT KY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown KY_SANITIZE value '${KY_SANITIZE}'")
endif()
