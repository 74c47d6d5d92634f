# SPDX-License-Identifier: LicenseRef-Proprietary
# Holds the daemon and the library against the budget: PAGES 4 KiB pages
# for the daemon's read-execute segment, LIBRARY_PAGES for the library's,
# DAEMON_BYTES and LIBRARY_BYTES of
# text+data (a figure may be "none": no budget; an empty or missing one is
# an error, as a misspelt -D name gives). Run with cmake -P; see
# CMakeLists.txt beside it.
#
# What is measured: with ARCH, the daemon and the library that ship, taken
# from the packages packaging/build-debs builds for ARCH into TREE (as the
# distribution builds them, with its flags); with DAEMON and LIBRARY, those
# two files (the budget's own test, tests/budget/faults.cmake).
#
# A figure that cannot be measured is an error, never a pass: a section
# table in which no .text is found (text+data would read 0 B), or a
# read-execute segment that does not hold .text (pages counted from
# another segment).
cmake_minimum_required(VERSION 3.20)

foreach(figure PAGES LIBRARY_PAGES DAEMON_BYTES LIBRARY_BYTES)
  if(NOT "${${figure}}" MATCHES "^([1-9][0-9]*|none)$")
    message(FATAL_ERROR "size budget: ${figure} is \"${${figure}}\", not a number of "
      "${figure}: give -D${figure}=N (or none) to tests/budget/size_budget.cmake")
  endif()
endforeach()
if(PAGES STREQUAL "none" OR LIBRARY_PAGES STREQUAL "none")
  message(FATAL_ERROR "size budget: PAGES and LIBRARY_PAGES must be numbers")
endif()
if(NOT READELF)
  message(FATAL_ERROR "size budget: no READELF given")
endif()

if(ARCH)
  # The packages, built from this checkout as packaging/build-debs builds
  # them, unpacked into TREE/root.
  execute_process(COMMAND sh ${SOURCE_DIR}/packaging/build-debs ${TREE} ${ARCH}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "size budget: packaging/build-debs ${TREE} ${ARCH} failed:\n${out}")
  endif()
  file(REMOVE_RECURSE ${TREE}/root)
  foreach(package qx-watchdog libqxstd1)
    file(GLOB deb ${TREE}/${package}_*_${ARCH}.deb)
    list(LENGTH deb n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "size budget: expected one ${package} package for ${ARCH} in ${TREE}, found ${n}")
    endif()
    execute_process(COMMAND dpkg-deb -x ${deb} ${TREE}/root RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "size budget: dpkg-deb cannot unpack ${deb}")
    endif()
  endforeach()
  set(DAEMON ${TREE}/root/usr/sbin/qx_watchdog)
  file(GLOB LIBRARY ${TREE}/root/usr/lib/*/libqxstd.so.1)
endif()
foreach(file DAEMON LIBRARY)
  if(NOT EXISTS "${${file}}")
    message(FATAL_ERROR "size budget: no ${file} to measure (\"${${file}}\")")
  endif()
endforeach()

# The lines readelf prints with OPTION (-S sections, -l segments) for FILE.
function(readelf_lines option file var)
  execute_process(COMMAND ${READELF} ${option} -W ${file} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "size budget: ${READELF} cannot read ${file}")
  endif()
  string(REPLACE "\n" ";" table "${table}")
  set(${var} "${table}" PARENT_SCOPE)
endfunction()

# FILE's sections: text+data (the sum of the sizes of the allocated
# sections that are not NOBITS, as `size` counts them: .bss takes no file
# bytes) into BYTES, and the address and size of .text into TEXT_AT and
# TEXT_SIZE. An error when no .text is found: the table was not read.
function(read_sections file bytes text_at text_size)
  readelf_lines(-S ${file} lines)
  set(total 0)
  set(at "")
  foreach(line ${lines})
    # [Nr] Name Type Address Off Size ES Flags ...
    if(line MATCHES "^ *\\[ *[0-9]+\\] +([^ ]+) +([A-Z_0-9]+) +([0-9a-f]+) +[0-9a-f]+ +([0-9a-f]+) +[0-9a-f]+ +([A-Za-z]*)")
      # (a MATCHES clears CMAKE_MATCH_*: the fields are taken first)
      set(name ${CMAKE_MATCH_1})
      set(type ${CMAKE_MATCH_2})
      set(flags "${CMAKE_MATCH_5}")
      math(EXPR address "0x${CMAKE_MATCH_3}")
      math(EXPR size "0x${CMAKE_MATCH_4}")
      if(NOT type STREQUAL "NOBITS" AND flags MATCHES "A")
        math(EXPR total "${total} + ${size}")
      endif()
      if(name STREQUAL ".text")
        set(at ${address})
        set(text ${size})
      endif()
    endif()
  endforeach()
  if(at STREQUAL "" OR NOT text GREATER 0 OR NOT total GREATER 0)
    message(FATAL_ERROR "size budget: no .text among the sections ${READELF} shows for ${file}: "
      "text+data not measured")
  endif()
  set(${bytes} ${total} PARENT_SCOPE)
  set(${text_at} ${at} PARENT_SCOPE)
  set(${text_size} ${text} PARENT_SCOPE)
endfunction()

# The 4 KiB pages that the read-execute LOAD segments of FILE span. An
# error unless one of them holds the whole of .text (TEXT_AT, TEXT_SIZE):
# pages counted from any other segment are not the code's.
function(code_pages file text_at text_size var)
  readelf_lines(-l ${file} lines)
  set(pages 0)
  set(holds_text FALSE)
  foreach(line ${lines})
    # LOAD Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align
    if(line MATCHES "^ *LOAD +0x[0-9a-f]+ +0x([0-9a-f]+) +0x[0-9a-f]+ +0x[0-9a-f]+ +0x([0-9a-f]+) +([RWE ]+) 0x")
      set(flags "${CMAKE_MATCH_3}")
      math(EXPR address "0x${CMAKE_MATCH_1}")
      math(EXPR size "0x${CMAKE_MATCH_2}")
      if(flags MATCHES "E")
        math(EXPR span "((${address} % 4096) + ${size} + 4095) / 4096")
        math(EXPR pages "${pages} + ${span}")
        math(EXPR end "${address} + ${size}")
        math(EXPR text_end "${text_at} + ${text_size}")
        if(NOT text_at LESS address AND NOT text_end GREATER end)
          set(holds_text TRUE)
        endif()
      endif()
    endif()
  endforeach()
  if(NOT holds_text)
    message(FATAL_ERROR "size budget: no read-execute segment that ${READELF} shows for ${file} "
      "holds .text: code pages not measured")
  endif()
  set(${var} ${pages} PARENT_SCOPE)
endfunction()

read_sections(${DAEMON} daemon_bytes text_at text_size)
code_pages(${DAEMON} ${text_at} ${text_size} pages)
read_sections(${LIBRARY} library_bytes library_text_at library_text_size)
code_pages(${LIBRARY} ${library_text_at} ${library_text_size} library_pages)
get_filename_component(library_name ${LIBRARY} NAME)
message(STATUS "${DAEMON}: code segment ${pages} pages (budget ${PAGES}), ${library_name}'s "
  "${library_pages} (budget ${LIBRARY_PAGES}); text+data qx_watchdog ${daemon_bytes} B "
  "(budget ${DAEMON_BYTES}), ${library_name} ${library_bytes} B (budget ${LIBRARY_BYTES})")

set(over "")
if(pages GREATER PAGES)
  string(APPEND over "\n  qx_watchdog's read-execute segment spans ${pages} pages of 4 KiB, budget ${PAGES}")
endif()
if(library_pages GREATER LIBRARY_PAGES)
  string(APPEND over "\n  ${library_name}'s read-execute segment spans ${library_pages} pages of 4 KiB, "
    "budget ${LIBRARY_PAGES}")
endif()
if(NOT DAEMON_BYTES STREQUAL "none" AND daemon_bytes GREATER DAEMON_BYTES)
  string(APPEND over "\n  qx_watchdog text+data ${daemon_bytes} bytes, budget ${DAEMON_BYTES}")
endif()
if(NOT LIBRARY_BYTES STREQUAL "none" AND library_bytes GREATER LIBRARY_BYTES)
  string(APPEND over "\n  ${library_name} text+data ${library_bytes} bytes, budget ${LIBRARY_BYTES}")
endif()
if(NOT over STREQUAL "")
  message(FATAL_ERROR "size budget exceeded (${DAEMON}):${over}\n"
    "The budget is in tests/budget/CMakeLists.txt; README.md says how to change it.")
endif()
