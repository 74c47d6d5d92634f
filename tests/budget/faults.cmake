# SPDX-License-Identifier: LicenseRef-Proprietary
# The size budget's own test: size_budget.cmake run on the build tree's
# daemon and library, with budgets they meet, passes; and each fault
# planted in its inputs makes it fail, saying what it could not measure,
# where a budget that does not measure would pass:
#   a misspelt -D name (the daemon's byte budget arrives empty),
#   a section table the pattern does not match (text+data read as 0 B),
#   pages counted from the writable segment (doctored-readelf segments).
# Run with cmake -P, given SCRIPT_DIR, READELF, DAEMON and LIBRARY.
cmake_minimum_required(VERSION 3.20)

set(files -DDAEMON=${DAEMON} -DLIBRARY=${LIBRARY})
# Budgets far above any build, so that only a planted fault can fail them.
set(budget -DPAGES=64 -DLIBRARY_PAGES=64 -DDAEMON_BYTES=1000000 -DLIBRARY_BYTES=1000000)
set(failures "")

# Runs the budget with ARGN, its readelf doctored with FAULT (or not:
# "none"); EXPECT is "pass" or a text its failure must say.
function(case title fault expect)
  if(fault STREQUAL "none")
    set(readelf -DREADELF=${READELF})
  else()
    set(readelf -DREADELF=${SCRIPT_DIR}/doctored-readelf)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QX_FAULT=${fault} QX_READELF=${READELF}
      ${CMAKE_COMMAND} ${readelf} ${ARGN} -P ${SCRIPT_DIR}/size_budget.cmake
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  string(REPLACE "\n" " " said "${out}")
  if(expect STREQUAL "pass")
    if(NOT rc EQUAL 0)
      set(failures "${failures}\n  ${title}: failed: ${said}" PARENT_SCOPE)
    endif()
  elseif(rc EQUAL 0)
    set(failures "${failures}\n  ${title}: passed, measuring nothing: ${said}" PARENT_SCOPE)
  elseif(NOT said MATCHES "${expect}")
    set(failures "${failures}\n  ${title}: failed without saying \"${expect}\": ${said}" PARENT_SCOPE)
  endif()
  message(STATUS "${title}: exit ${rc}")
endfunction()

case("no fault" none pass ${files} ${budget})
case("a misspelt -D name" none "DAEMON_BYTES is \"\""
  ${files} -DPAGES=64 -DLIBRARY_PAGES=64 -DDAEMON_BYTE=1000000 -DLIBRARY_BYTES=1000000)
case("sections the pattern does not match" sections "no \\.text among the sections" ${files} ${budget})
case("pages counted from the writable segment" segments "no read-execute segment .* holds \\.text"
  ${files} ${budget})
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "the size budget does not fail when it cannot measure:${failures}")
endif()
