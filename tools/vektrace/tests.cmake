# Tests of the protocol tracers (label "trace"): the decoder's unit tests, the
# golden capture and its decodings by vektrace and by the Wireshark
# dissector, and a live capture. Tests that need something absent (tshark,
# libpcap, root) exit 77 and are reported as skipped. Included by the
# tool's CMakeLists when testing is on.
find_package(GTest REQUIRED)
set(VEK_TRACE_DIR ${CMAKE_SOURCE_DIR}/tests/golden)
set(VEK_TRACE_SCRIPT ${VEK_TRACE_DIR}/check_trace.sh)

add_executable(make_vek_capture ${VEK_TRACE_DIR}/make_vek_capture.cpp)
target_link_libraries(make_vek_capture PRIVATE vek_headers)
set_target_properties(make_vek_capture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)

add_executable(trace_vektrace_decode_test ${CMAKE_SOURCE_DIR}/tests/trace/vektrace_decode_test.cpp)
target_link_libraries(trace_vektrace_decode_test PRIVATE vektrace_decode GTest::gtest_main)
target_compile_definitions(trace_vektrace_decode_test PRIVATE
  VEK_NOTIFICATION_CASES="${VEK_TRACE_DIR}/notifications.txt")
set_target_properties(trace_vektrace_decode_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
add_test(NAME trace_vektrace_decode COMMAND trace_vektrace_decode_test)

if(TARGET vektrace)
  set(VEK_VEKTRACE $<TARGET_FILE:vektrace>)
else()
  set(VEK_VEKTRACE "")
endif()
set(VEK_TRACE_ENV
  VEKTRACE=${VEK_VEKTRACE}
  MAKE_VEK_CAPTURE=$<TARGET_FILE:make_vek_capture>
  VEK_LUA=${VEK_WIRESHARK_DIR}/vek.lua
  GOLDEN=${VEK_TRACE_DIR}
  WORK=${CMAKE_CURRENT_BINARY_DIR}/trace)
foreach(check capture vektrace tshark install live)
  add_test(NAME trace_golden_${check} COMMAND bash ${VEK_TRACE_SCRIPT} ${check})
  set_tests_properties(trace_golden_${check} PROPERTIES
    ENVIRONMENT "${VEK_TRACE_ENV}" SKIP_RETURN_CODE 77 TIMEOUT 60)
endforeach()
set_tests_properties(trace_vektrace_decode trace_golden_capture trace_golden_vektrace
  trace_golden_tshark trace_golden_install trace_golden_live PROPERTIES LABELS trace)
