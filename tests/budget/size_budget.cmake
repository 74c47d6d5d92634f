# Builds the shipped daemon and library in TREE (with TOOLCHAIN, when
# given) and holds them against the budget: PAGES 4 KiB pages for the
# daemon's read-execute segment, DAEMON_BYTES and LIBRARY_BYTES of
# text+data (either may be empty: no budget). Run with cmake -P; see
# CMakeLists.txt beside it.
cmake_minimum_required(VERSION 3.20)

set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TREE}
  -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF -DQX_WERROR=ON)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
execute_process(COMMAND ${configure} OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "size budget: configuring ${TREE} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} --target qx_watchdog qxstd
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "size budget: building ${TREE} failed:\n${out}")
endif()

# The lines readelf prints with OPTION (-S sections, -l segments) for FILE.
function(readelf_lines option file var)
  execute_process(COMMAND ${READELF} ${option} -W ${file} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "size budget: ${READELF} cannot read ${file}")
  endif()
  string(REPLACE "\n" ";" table "${table}")
  set(${var} "${table}" PARENT_SCOPE)
endfunction()

# text+data of FILE: the sum of the sizes of the allocated sections that
# are not NOBITS (.bss takes no file bytes).
function(text_and_data file var)
  readelf_lines(-S ${file} lines)
  set(total 0)
  foreach(line ${lines})
    # [Nr] Name Type Address Off Size ES Flags ...
    if(line MATCHES "^ *\\[ *[0-9]+\\] +[^ ]+ +([A-Z_0-9]+) +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+) +[0-9a-f]+ +([A-Za-z]*)")
      # (a MATCHES clears CMAKE_MATCH_*: the size is taken first)
      set(size 0x${CMAKE_MATCH_2})
      if(NOT CMAKE_MATCH_1 STREQUAL "NOBITS" AND CMAKE_MATCH_3 MATCHES "A")
        math(EXPR total "${total} + ${size}")
      endif()
    endif()
  endforeach()
  set(${var} ${total} PARENT_SCOPE)
endfunction()

# The 4 KiB pages that the read-execute LOAD segments of FILE span.
function(code_pages file var)
  readelf_lines(-l ${file} lines)
  set(pages 0)
  foreach(line ${lines})
    # LOAD Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align
    if(line MATCHES "^ *LOAD +0x[0-9a-f]+ +0x([0-9a-f]+) +0x[0-9a-f]+ +0x[0-9a-f]+ +0x([0-9a-f]+) +([RWE ]+) 0x")
      math(EXPR span "((0x${CMAKE_MATCH_1} % 4096) + 0x${CMAKE_MATCH_2} + 4095) / 4096")
      if(CMAKE_MATCH_3 MATCHES "E")
        math(EXPR pages "${pages} + ${span}")
      endif()
    endif()
  endforeach()
  set(${var} ${pages} PARENT_SCOPE)
endfunction()

set(daemon ${TREE}/sbin/qx_watchdog)
set(library ${TREE}/lib/libqxstd.so.1)
code_pages(${daemon} pages)
text_and_data(${daemon} daemon_bytes)
text_and_data(${library} library_bytes)
message(STATUS "${TREE}: code segment ${pages} pages (budget ${PAGES}); text+data "
  "qx_watchdog ${daemon_bytes} B (budget ${DAEMON_BYTES}), libqxstd.so.1 ${library_bytes} B (budget ${LIBRARY_BYTES})")

set(over "")
if(pages EQUAL 0)
  string(APPEND over "\n  qx_watchdog has no read-execute segment that readelf shows")
elseif(pages GREATER PAGES)
  string(APPEND over "\n  qx_watchdog's read-execute segment spans ${pages} pages of 4 KiB, budget ${PAGES}")
endif()
if(DAEMON_BYTES AND daemon_bytes GREATER DAEMON_BYTES)
  string(APPEND over "\n  qx_watchdog text+data ${daemon_bytes} bytes, budget ${DAEMON_BYTES}")
endif()
if(LIBRARY_BYTES AND library_bytes GREATER LIBRARY_BYTES)
  string(APPEND over "\n  libqxstd.so.1 text+data ${library_bytes} bytes, budget ${LIBRARY_BYTES}")
endif()
if(NOT over STREQUAL "")
  message(FATAL_ERROR "size budget exceeded (${TREE}):${over}\n"
    "The budget is in tests/budget/CMakeLists.txt; README.md says how to change it.")
endif()
