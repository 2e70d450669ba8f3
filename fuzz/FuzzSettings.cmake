# Compile settings of the fuzz build: every target (our libraries included) carries libFuzzer's
# coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz
# programs themselves link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUELLOR_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
endif()
if(QUELLOR_BUILD_UI OR QUELLOR_BUILD_TESTS OR QUELLOR_SANITIZE)
    message(FATAL_ERROR "QUELLOR_FUZZ is a build of its own: set QUELLOR_BUILD_UI=OFF, "
                        "QUELLOR_BUILD_TESTS=OFF and leave QUELLOR_SANITIZE empty")
endif()
add_compile_options(-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
