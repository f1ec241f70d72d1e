# Fails when a library includes the headers of one it may not depend on. Run as
#   cmake -DSOURCE_DIR=<repo> -P check_include_graph.cmake
# A library's folder (include/, src/, tests/) may include its own headers and those of the
# libraries below it:
#   vesko-cli -> vesko-sync -> vesko-core -> dravo; vesko-sync -> p2p; vesko-core -> blake3;
#   every library -> logging -> base.
# An include is matched by its first path component ("vesko-core/store.hpp" names vesko-core);
# the engine's private "pagecache/" headers belong to dravo.

cmake_minimum_required(VERSION 3.25)

set(below_base "")
set(below_logging base)
set(below_blake3 base logging)
set(below_dravo base logging)
set(below_p2p base logging)
set(below_vesko-core dravo blake3 base logging)
set(below_vesko-sync vesko-core p2p dravo blake3 base logging)
set(below_vesko-cli vesko-sync vesko-core p2p dravo blake3 base logging)
set(libraries base logging blake3 dravo p2p vesko-core vesko-sync vesko-cli)

# The library an include's first path component names, or "" for anything else.
function(owner_of component out)
  if(component STREQUAL "cli")
    set(${out} vesko-cli PARENT_SCOPE)
  elseif(component STREQUAL "pagecache")
    set(${out} dravo PARENT_SCOPE)
  elseif(component IN_LIST libraries)
    set(${out} ${component} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(violations 0)
foreach(lib IN LISTS libraries)
  file(GLOB_RECURSE files
    ${SOURCE_DIR}/${lib}/include/*.hpp ${SOURCE_DIR}/${lib}/include/*.h
    ${SOURCE_DIR}/${lib}/src/*.hpp ${SOURCE_DIR}/${lib}/src/*.h
    ${SOURCE_DIR}/${lib}/src/*.cpp ${SOURCE_DIR}/${lib}/src/*.c
    ${SOURCE_DIR}/${lib}/tests/*.hpp ${SOURCE_DIR}/${lib}/tests/*.h
    ${SOURCE_DIR}/${lib}/tests/*.cpp ${SOURCE_DIR}/${lib}/tests/*.c)
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][A-Za-z0-9_.-]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([A-Za-z0-9_.-]+)/.*" "\\1" component "${line}")
      owner_of(${component} owner)
      if(owner STREQUAL "" OR owner STREQUAL lib OR owner IN_LIST below_${lib})
        continue()
      endif()
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
      message(SEND_ERROR "${rel}: ${lib} must not include ${owner} (${line})")
      math(EXPR violations "${violations} + 1")
    endforeach()
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "include graph: ${violations} include(s) outside the allowed edges")
endif()
message(STATUS "include graph: every include points down")
