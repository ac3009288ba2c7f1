# The datagram storm against a real kernel (tools/storm): 200,000 datagrams
# here; the full million is run by hand (docs/reliability.md).
if(TARGET vekstorm)
  add_test(NAME storm COMMAND vekstorm --count 200000 --bin ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(storm PROPERTIES LABELS storm RESOURCE_LOCK vek_ports TIMEOUT 300)
endif()
