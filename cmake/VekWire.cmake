# The protocol table (include/vek/vekwire.h) for the languages that are not
# C: this file is its one reader. Included by the top CMakeLists, it writes
#   share/vek/vekwire.sh  the shell scripts' facts, VAR=VALUE lines: VEK_HOST,
#                         the numbers (VEK_ added where a name lacks it) and
#                         VEK_CODE_NAME for every code and error code, in
#                         decimal, as `vekkernel --print-config` prints them
#   share/vek/vekwire.py  every table, for the Python package
# in the build folder (both installed into share/vek), and sets VEK_WIRE_LUA
# to the tables as Lua, which tools/wireshark/vek.lua.in takes in.
#
# Run as a script (cmake -P cmake/VekWire.cmake) it prints the shell facts:
# tools/vekctl/system.sh reads them that way before the first build.
#
# The table keeps one entry per line, each table's rows right under its
# #define, so a line-by-line reading is exact; a line it cannot read stops
# the configuration rather than leave a fact out.
set(VEK_WIRE_HEADER ${CMAKE_CURRENT_LIST_DIR}/../include/vek/vekwire.h)
cmake_path(NORMAL_PATH VEK_WIRE_HEADER)

set(VEK_WIRE_NAME "[A-Za-z_][A-Za-z0-9_]*")
set(VEK_WIRE_INT "-?(0x[0-9A-F]+|[0-9]+)")
set(VEK_WIRE_TEXT "\"[^\"]*\"")
set(VEK_WIRE_END "\\) *\\\\?$")

# _vek_wire_row(TABLE LINE): the fields of one row of TABLE in VEK_WIRE_ROW
# (a list), or a stop naming the line.
function(_vek_wire_row table line)
  set(n ${VEK_WIRE_NAME})
  set(i ${VEK_WIRE_INT})
  set(t ${VEK_WIRE_TEXT})
  if(table MATCHES "^(NUMBERS|STATES)$")
    set(form "^    X\\((${n}), (${i}), (${t})${VEK_WIRE_END}")
    set(count 3)
  elseif(table STREQUAL "CODES")
    set(form "^    X\\((${n}), (${i}), (${n}), (${n}), (${n}), (${n})${VEK_WIRE_END}")
    set(count 6)
  elseif(table STREQUAL "ERRORS")
    set(form "^    X\\((${n}), (${i}), (${n}), (${t})${VEK_WIRE_END}")
    set(count 4)
  elseif(table STREQUAL "SYSTEM_NAMES")
    set(form "^    X\\((${i}), (${t})${VEK_WIRE_END}")
    set(count 2)
  elseif(table STREQUAL "FIELDS")
    set(form "^    X\\((${n}), ([A-Za-z0-9_.]+), (${i}), (${i}), (${t})${VEK_WIRE_END}")
    set(count 5)
  else()
    message(FATAL_ERROR "${VEK_WIRE_HEADER}: a row outside the tables this reader knows:\n${line}")
  endif()
  if(NOT line MATCHES "${form}")
    message(FATAL_ERROR "${VEK_WIRE_HEADER}: cannot read this line of the protocol table:\n${line}")
  endif()
  # An integer is one group and its digits another: keep the whole ones.
  # (Every if(MATCHES) sets the groups anew: they are taken first.)
  set(groups "")
  foreach(group RANGE 1 9)
    list(APPEND groups "${CMAKE_MATCH_${group}}")
  endforeach()
  set(row "")
  set(skip_next FALSE)
  foreach(field IN LISTS groups)
    if(skip_next)
      set(skip_next FALSE)
      continue()
    endif()
    list(LENGTH row taken)
    if(taken EQUAL count)
      break()
    endif()
    list(APPEND row "${field}")
    if(field MATCHES "^${i}$")
      set(skip_next TRUE)
    endif()
  endforeach()
  set(VEK_WIRE_ROW "${row}" PARENT_SCOPE)
endfunction()

# _vek_wire_add(TABLE ROW...): appends the row to the three languages' text.
macro(_vek_wire_add table)
  set(r "${ARGN}")
  list(GET r 0 r0)
  list(GET r 1 r1)
  if("${table}" MATCHES "^(NUMBERS|STATES|ERRORS|CODES)$")
    math(EXPR decimal "${r1}")
  endif()
  # A meaning, when it goes into a comment, without its quotes.
  list(GET r -1 last)
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" note "${last}")
  if("${table}" MATCHES "^(NUMBERS|STATES)$")
    string(APPEND lua_${table} "local ${r0} = ${r1} -- ${note}\n")
    string(APPEND py_${table} "${r0} = ${r1}  # ${note}\n")
  elseif("${table}" STREQUAL "CODES")
    list(SUBLIST r 2 4 columns)
    list(JOIN columns "\", \"" columns)
    string(APPEND lua_${table} "    { \"${r0}\", ${r1}, \"${columns}\" },\n")
    string(APPEND py_${table} "    (\"${r0}\", ${r1}, \"${columns}\"),\n")
    string(APPEND py_consts "${r0} = ${r1}\n")
  elseif("${table}" STREQUAL "ERRORS")
    list(GET r 2 channel)
    list(GET r 3 meaning)
    string(APPEND lua_${table} "    { \"${r0}\", ${r1}, \"${channel}\", ${meaning} },\n")
    string(APPEND py_${table} "    (\"${r0}\", ${r1}, \"${channel}\", ${meaning}),\n")
    string(APPEND py_consts "${r0} = ${r1}\n")
  elseif("${table}" STREQUAL "SYSTEM_NAMES")
    string(APPEND lua_${table} "    { ${r0}, ${r1} },\n")
    string(APPEND py_${table} "    (${r0}, ${r1}),\n")
  elseif("${table}" STREQUAL "FIELDS")
    list(GET r 2 offset)
    list(GET r 3 size)
    string(APPEND lua_${table} "    ${r0} = { ${offset}, ${size} }, -- ${note}\n")
    string(APPEND py_${table} "    (\"${r0}\", ${offset}, ${size}),  # ${note}\n")
  endif()
  if("${table}" STREQUAL "NUMBERS")
    set(shell_name "${r0}")
    if(NOT shell_name MATCHES "^VEK_")
      set(shell_name "VEK_${r0}")
    endif()
    string(APPEND sh_numbers "${shell_name}=${decimal}\n")
  elseif("${table}" MATCHES "^(CODES|ERRORS)$")
    string(APPEND sh_codes "VEK_CODE_${r0}=${decimal}\n")
  endif()
endmacro()

# vek_wire_read(): reads the table into VEK_WIRE_SH, VEK_WIRE_PY and
# VEK_WIRE_LUA (the text of each language) in the caller's scope.
function(vek_wire_read)
  file(STRINGS ${VEK_WIRE_HEADER} lines
       REGEX "^#define VEK_HOST |^#define VEK_WIRE_[A-Z_]+\\(X\\)|^    X\\(")
  # A line's continuation backslash would escape the list's separator.
  string(REPLACE "\\;" ";" lines "${lines}")
  set(tables NUMBERS CODES ERRORS STATES SYSTEM_NAMES FIELDS)
  foreach(table IN LISTS tables)
    set(lua_${table} "")
    set(py_${table} "")
  endforeach()
  set(table "")
  set(host "")
  set(py_consts "")
  set(sh_numbers "")
  set(sh_codes "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#define VEK_HOST (\"[0-9.]+\")$")
      set(host "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^#define VEK_WIRE_([A-Z_]+)\\(X\\)")
      set(table "${CMAKE_MATCH_1}")
    else()
      _vek_wire_row("${table}" "${line}")
      _vek_wire_add("${table}" ${VEK_WIRE_ROW})
    endif()
  endforeach()
  if(host STREQUAL "")
    message(FATAL_ERROR "${VEK_WIRE_HEADER}: no VEK_HOST")
  endif()
  string(REPLACE "\"" "" bare_host "${host}")
  set(VEK_WIRE_SH "VEK_HOST=${bare_host}\n${sh_numbers}${sh_codes}" PARENT_SCOPE)
  set(VEK_WIRE_LUA "local VEK_HOST = ${host}
${lua_NUMBERS}
-- The state bits of a slot's p_rts_flags.
${lua_STATES}
-- { name, value, channel, sender, partner, answer } of each code
local wire_codes = {
${lua_CODES}}

-- { name, value, channel, meaning } of each error code
local wire_errors = {
${lua_ERRORS}}

-- { p_nr, name } of each system process, in the order a bind searches them
local wire_system_names = {
${lua_SYSTEM_NAMES}}

-- { offset, size } in the record of each field, by name
local wire_fields = {
${lua_FIELDS}}" PARENT_SCOPE)
  set(VEK_WIRE_PY "\"\"\"The protocol table of include/vek/vekwire.h, as the build wrote it
(cmake/VekWire.cmake): do not edit; vek._wire loads it.\"\"\"

VEK_HOST = ${host}

# The numbers of the wire.
${py_NUMBERS}
# The state bits of a slot's p_rts_flags.
${py_STATES}
# The codes and the error codes by name.
${py_consts}
# (name, value, channel, sender, partner, answer) of each code.
CODES = (
${py_CODES})

# (name, value, channel, meaning) of each error code.
ERRORS = (
${py_ERRORS})

# (p_nr, name) of each system process, in the order a bind searches them.
SYSTEM_NAMES = (
${py_SYSTEM_NAMES})

# (name, offset, size) of each field of the 60-byte record.
FIELDS = (
${py_FIELDS})
" PARENT_SCOPE)
endfunction()

vek_wire_read()
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${VEK_WIRE_SH}")
  return()
endif()

set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VEK_WIRE_HEADER})
set(VEK_WIRE_DIR ${CMAKE_BINARY_DIR}/share/vek)
# Written only when the table changed, so that nothing that reads them is
# rebuilt for nothing.
file(CONFIGURE OUTPUT ${VEK_WIRE_DIR}/vekwire.sh CONTENT "${VEK_WIRE_SH}" @ONLY)
file(CONFIGURE OUTPUT ${VEK_WIRE_DIR}/vekwire.py CONTENT "${VEK_WIRE_PY}" @ONLY)
