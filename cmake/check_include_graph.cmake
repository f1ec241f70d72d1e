# Fails when a library includes the headers of one it has no edge to. Run as
#   cmake -DSOURCE_DIR=<repo> -P check_include_graph.cmake
# Every edge is listed: a library's folder (include/, src/, tests/) may include its own headers
# and those of the libraries its row names, nothing else, so a layer skipped is an edge missing:
#   vesko-cli -> vesko-sync -> vesko-core -> dravo; vesko-sync -> p2p; vesko-core -> blake3;
#   vesko-cli -> vesko-core (the commands open the store and the configuration themselves);
#   every library -> logging -> base, base at the bottom.
# Tests may also include base-testing (the support every suite shares), and vesko-cli's tests p2p
# (a stand-in peer announces itself with p2p's DNS records); code outside tests/ never does.
# An include is matched by its first path component ("vesko-core/store.hpp" names vesko-core);
# the engine's private "pagecache/" headers belong to dravo, "cli/" to vesko-cli.

cmake_minimum_required(VERSION 3.25)

set(edges_base "")
set(edges_base-testing base)
set(edges_logging base)
set(edges_blake3 logging base)
set(edges_dravo logging base)
set(edges_p2p logging base)
set(edges_vesko-core dravo blake3 logging base)
set(edges_vesko-sync vesko-core p2p logging base)
set(edges_vesko-cli vesko-sync vesko-core logging base)
set(test_edges_vesko-cli p2p)
set(libraries base base-testing logging blake3 dravo p2p vesko-core vesko-sync vesko-cli)

# Where each library's code lives below SOURCE_DIR; test support lives beside base.
foreach(lib IN LISTS libraries)
  set(folder_${lib} ${lib})
endforeach()
set(folder_base-testing base/testing)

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
  foreach(part include src tests)
    set(allowed ${lib} ${edges_${lib}})
    if(part STREQUAL "tests")
      list(APPEND allowed base-testing ${test_edges_${lib}})
    endif()
    set(dir ${SOURCE_DIR}/${folder_${lib}}/${part})
    file(GLOB_RECURSE files ${dir}/*.hpp ${dir}/*.h ${dir}/*.cpp ${dir}/*.c)
    foreach(f IN LISTS files)
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][A-Za-z0-9_.-]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([A-Za-z0-9_.-]+)/.*" "\\1"
          component "${line}")
        owner_of(${component} owner)
        if(owner STREQUAL "" OR owner IN_LIST allowed)
          continue()
        endif()
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
        message(SEND_ERROR "${rel}: ${lib} has no edge to ${owner} (${line})")
        math(EXPR violations "${violations} + 1")
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "include graph: ${violations} include(s) outside the listed edges")
endif()
message(STATUS "include graph: every include follows a listed edge")
