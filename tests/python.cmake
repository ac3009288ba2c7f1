# The Python package's tests (pytest from Debian's python3-pytest, run with
# Debian's interpreter: another python3 may stand first on PATH without it)
# against the build tree: "python" the quick ones, "python_slow" the minute
# of real time in which a helper-made C server and a Python server outlive
# the sixth liveness pass. Reported as skipped when pytest is missing.
# Not in sanitizer builds: an uninstrumented interpreter cannot load the
# instrumented libraries.
if(VEK_SANITIZE)
  return()
endif()
set(VEK_PYTHON /usr/bin/python3)
foreach(kind python python_slow)
  if(kind STREQUAL "python")
    set(select "not slow")
    set(labels "python;integration")
    set(timeout 180)
  else()
    set(select "slow")
    set(labels "python;slow")
    set(timeout 300)
  endif()
  add_test(NAME ${kind} COMMAND sh -c
    "${VEK_PYTHON} -c 'import pytest' 2>/dev/null || { echo 'SKIPPED: python3-pytest is not installed'; exit 77; }
     exec ${VEK_PYTHON} -m pytest -q -p no:cacheprovider -m '${select}' ${CMAKE_SOURCE_DIR}/python/tests")
  set_tests_properties(${kind} PROPERTIES
    LABELS "${labels}"
    TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK vek_ports
    ENVIRONMENT "VEK_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VEK_LIBKCALL=$<TARGET_FILE:kcall>;PYTHONDONTWRITEBYTECODE=1")
endforeach()
