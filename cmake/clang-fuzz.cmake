# Toolchain of the `fuzz` preset: clang with libFuzzer's coverage instrumentation, AddressSanitizer
# and UndefinedBehaviorSanitizer on everything; the fuzz targets add libFuzzer's own main.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

set(fuzz_flags "-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer")
# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002L. Clang 16 implements
# what that needs (conditionally trivial special members) but still announces 201907L; older
# clangs do not, which is why this is clang 16.
string(APPEND fuzz_flags " -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined")

set(CMAKE_C_FLAGS_INIT "${fuzz_flags}")
set(CMAKE_CXX_FLAGS_INIT "${fuzz_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
