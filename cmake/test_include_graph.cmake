# Shows that check_include_graph.cmake fails on an include outside its edges and passes the ones
# it lists: each row is a tree of one file holding one include, checked on its own. Run as
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch folder> -P test_include_graph.cmake

cmake_minimum_required(VERSION 3.25)

# file | included header | the owner the checker names, or "ok"
set(cases
  "vesko-sync/src/a.cpp|dravo/db.hpp|dravo"
  "vesko-cli/src/a.cpp|blake3/blake3.hpp|blake3"
  "vesko-cli/src/a.cpp|p2p/swarm.hpp|p2p"
  "vesko-core/include/vesko-core/a.hpp|vesko-sync/codec.hpp|vesko-sync"
  "dravo/src/a.cpp|vesko-core/store.hpp|vesko-core"
  "p2p/src/a.cpp|dravo/db.hpp|dravo"
  "base/src/a.cpp|logging/log.hpp|logging"
  "logging/src/a.cpp|blake3/blake3.hpp|blake3"
  "vesko-sync/src/a.cpp|cli/entry.hpp|vesko-cli"
  "vesko-core/src/a.cpp|base-testing/subprocess.hpp|base-testing"
  "base/testing/src/a.cpp|logging/log.hpp|logging"
  "vesko-cli/src/a.cpp|vesko-core/store.hpp|ok"
  "vesko-cli/tests/a.cpp|p2p/dns.hpp|ok"
  "vesko-core/tests/a.cpp|base-testing/subprocess.hpp|ok"
  "vesko-sync/src/a.cpp|p2p/swarm.hpp|ok"
  "dravo/src/a.cpp|pagecache/iobuf.hpp|ok"
  "blake3/src/a.cpp|base/utf8.hpp|ok")

set(failures 0)
set(n 0)
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 file)
  list(GET fields 1 header)
  list(GET fields 2 expected)
  math(EXPR n "${n} + 1")
  set(tree ${WORK_DIR}/case-${n})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/${file} "#include \"${header}\"\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${SOURCE_DIR}/cmake/check_include_graph.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${file} including ${header} was refused:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(rc EQUAL 0 OR NOT out MATCHES "${file}: [a-z0-9-]+ has no edge to ${expected}[ \n]")
    message(SEND_ERROR "${file} including ${header} was not refused as an edge to ${expected}:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "include graph check: ${failures} of ${n} cases went wrong")
endif()
message(STATUS "include graph check: ${n} cases as expected")
