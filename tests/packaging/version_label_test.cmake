# The label of the version text from the state of the sources (cmake/version_label.cmake):
# clean, changed, untracked and ignored files, no checkout, a directory inside another one.
#   cmake -DWORK=<scratch directory> -P version_label_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/version_label.cmake)

function(expect dir want what)
  calverin_version_label(${dir} got)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${what}: label \"${got}\", expected \"${want}\"")
  endif()
endfunction()

set(repo ${WORK}/repo)
function(git)
  execute_process(COMMAND git -C ${repo} -c user.name=test -c user.email=test@example.invalid ${ARGN}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/plain ${repo}/sub)
file(WRITE ${repo}/a.txt "a\n")
file(WRITE ${repo}/.gitignore "ignored/\n")
git(init -q)
git(add a.txt .gitignore)
git(commit -q -m first)

expect(${repo} "" "a clean checkout")
file(WRITE ${repo}/ignored/build.log "x\n")
expect(${repo} "" "a clean checkout with ignored files")
file(WRITE ${repo}/new.txt "x\n")
expect(${repo} "+dirty" "an untracked file")
file(REMOVE ${repo}/new.txt)
file(APPEND ${repo}/a.txt "b\n")
expect(${repo} "+dirty" "a changed file")
git(checkout -q -- a.txt)
git(rm -q --cached a.txt)
expect(${repo} "+dirty" "a file removed from the index")
git(reset -q)
file(WRITE ${repo}/sub/c.txt "x\n")
git(add sub/c.txt)
git(commit -q -m second)
expect(${repo}/sub "+nogit" "a directory inside another checkout")
# The scratch directory may itself lie in a checkout (a build tree in the sources): a
# directory that is not a checkout's top is unversioned either way.
expect(${WORK}/plain "+nogit" "a directory outside any checkout of its own")
file(REMOVE_RECURSE ${WORK})
