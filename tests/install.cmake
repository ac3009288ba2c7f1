# The installed vek, used as a newcomer would: install into a temporary
# prefix, build examples/echo_server against it with the CMake package and
# with pkg-config, run it against the installed vekkernel, check that the
# installed vekrun finds the installed runtime, render the man pages.
add_test(NAME install COMMAND ${CMAKE_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(install PROPERTIES
  LABELS install
  TIMEOUT 300
  RESOURCE_LOCK vek_ports)
