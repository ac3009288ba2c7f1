# A 60-second run of the kernel's fuzz target, built with clang by
# fuzz/run.sh in a build folder of its own. Only where clang is installed.
find_program(VEK_CLANGXX clang++)
if(VEK_CLANGXX)
  add_test(NAME kernel_fuzz COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run.sh 60)
  set_tests_properties(kernel_fuzz PROPERTIES LABELS fuzz TIMEOUT 900
    ENVIRONMENT "VEK_FUZZ_BUILD=${CMAKE_BINARY_DIR}/fuzz-build")
else()
  message(WARNING "the kernel's fuzz test is not run: clang++ not found (install clang libclang-rt-14-dev)")
endif()
