# calverin_version_label(<source dir> <out var>): "" for a clean git checkout whose top is
# <source dir>, "+dirty" when it has changes (tracked or untracked; ignored files do not
# count), "+nogit" when <source dir> is no checkout of its own or git cannot tell.
# Also usable in script mode (cmake -P), where tests/packaging checks it; run as a script of
# its own it prints a directory's label (below).
function(calverin_version_label dir out)
  set(${out} "+nogit" PARENT_SCOPE)
  find_program(_calverin_git git)
  if(NOT _calverin_git)
    return()
  endif()
  execute_process(COMMAND ${_calverin_git} rev-parse --show-toplevel
                  WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    return()
  endif()
  # Sources inside some other checkout (an unpacked archive in a home directory kept in
  # git, say) are not versioned by it.
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${dir}" src)
  if(NOT top STREQUAL src)
    return()
  endif()
  # No optional locks: a configure must not write the index while git runs elsewhere.
  execute_process(COMMAND ${_calverin_git} --no-optional-locks status --porcelain
                  WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_QUIET)
  if(NOT rc EQUAL 0)
    return()
  endif()
  if(changes STREQUAL "")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "+dirty" PARENT_SCOPE)
  endif()
endfunction()

# Run as a script (cmake -DDIR=<source dir> -P version_label.cmake), it prints the label of
# DIR, for scripts that name what they build without configuring it (scripts/package-windows).
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  calverin_version_label("${DIR}" _label)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_label}")
endif()
