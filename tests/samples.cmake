# ./vek demo end to end: every sample through vekrun against a kernel and
# vekpm that the script starts and stops itself, every verdict good. It uses
# this build tree and a run folder of its own, and the fixed ports.
add_test(NAME e2e_vek_demo COMMAND ${CMAKE_SOURCE_DIR}/vek demo)
set_tests_properties(e2e_vek_demo PROPERTIES
  LABELS e2e
  TIMEOUT 60
  RESOURCE_LOCK vek_ports
  FAIL_REGULAR_EXPRESSION "BAD"
  ENVIRONMENT "VEK_BUILD_DIR=${CMAKE_BINARY_DIR};VEK_RUN_DIR=${CMAKE_BINARY_DIR}/vek-run-test")
