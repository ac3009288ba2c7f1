# The protocol table (include/vek/vekwire.h) read by CMake, for files that
# are not C: vek_wire_lua(OUT) sets OUT to the table as Lua rows, which
# tools/wireshark/vek.lua.in takes in. The table keeps one entry per line,
# so a line-by-line reading is exact; a line it cannot read stops the
# configuration rather than leave a fact out.
set(VEK_WIRE_HEADER ${PROJECT_SOURCE_DIR}/include/vek/vekwire.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VEK_WIRE_HEADER})

function(vek_wire_lua out)
  file(STRINGS ${VEK_WIRE_HEADER} lines REGEX "^#define VEK_HOST |^    X\\(")
  # A line's continuation backslash would escape the list's separator.
  string(REPLACE "\\;" ";" lines "${lines}")
  set(numbers "")
  set(codes "")
  set(errors "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#define VEK_HOST (\"[0-9.]+\")$")
      string(APPEND numbers "local VEK_HOST = ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    X\\(([A-Z_]+), (0x[0-9A-F]+|[0-9]+), \"([^\"]*)\"\\) *\\\\?$")
      string(APPEND numbers "local ${CMAKE_MATCH_1} = ${CMAKE_MATCH_2} -- ${CMAKE_MATCH_3}\n")
    elseif(line MATCHES "^    X\\(([A-Z_]+), (0x[0-9A-F]+), ([A-Z]+), ([A-Z]+), ([A-Z_]+), ([A-Z_]+)\\) *\\\\?$")
      string(APPEND codes "    { \"${CMAKE_MATCH_1}\", ${CMAKE_MATCH_2}, \"${CMAKE_MATCH_3}\", \"${CMAKE_MATCH_4}\", \"${CMAKE_MATCH_5}\", \"${CMAKE_MATCH_6}\" },\n")
    elseif(line MATCHES "^    X\\(([A-Z_]+), (-[0-9]+), ([A-Z]+), (\"[^\"]*\")\\) *\\\\?$")
      string(APPEND errors "    { \"${CMAKE_MATCH_1}\", ${CMAKE_MATCH_2}, \"${CMAKE_MATCH_3}\", ${CMAKE_MATCH_4} },\n")
    else()
      message(FATAL_ERROR "${VEK_WIRE_HEADER}: cannot read this line of the protocol table:\n${line}")
    endif()
  endforeach()
  set(${out} "${numbers}
-- { name, value, channel, sender, partner, answer } of each code
local wire_codes = {
${codes}}

-- { name, value, channel, meaning } of each error code
local wire_errors = {
${errors}}" PARENT_SCOPE)
endfunction()
