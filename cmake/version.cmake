# The version text: what the programs print for --version and what names the Linux package.
# It is CALVERIN_VERSION (four numbers, which the cloud protocol and the update check compare)
# followed by a label that says where the build came from:
#   - nothing for a clean git checkout: every file as committed, nothing untracked;
#   - "+dirty" when the checkout has changes, tracked or untracked (ignored files do not count);
#   - "+nogit" when the sources are not a git checkout of their own, or git cannot tell.
# "+" keeps the text a valid Debian version. The label is worked out when CMake configures;
# scripts/package always configures again before it builds a package, so the package's text
# is that of the tree it was built from. A release built outside git sets the label itself
# (-DCALVERIN_VERSION_LABEL= for none).
set(CALVERIN_VERSION_LABEL "auto" CACHE STRING
    "Appended to the version text: auto (from the git checkout), or a fixed text such as +rc1 or empty")

include(${CMAKE_CURRENT_LIST_DIR}/version_label.cmake)

if(CALVERIN_VERSION_LABEL STREQUAL "auto")
  calverin_version_label(${PROJECT_SOURCE_DIR} _calverin_label)
else()
  set(_calverin_label "${CALVERIN_VERSION_LABEL}")
endif()
set(CALVERIN_VERSION_TEXT "${CALVERIN_VERSION}${_calverin_label}")
if(NOT CALVERIN_VERSION_TEXT MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "version text ${CALVERIN_VERSION_TEXT} is not a valid package version "
                      "(a digit first, then letters, digits and . + ~ only)")
endif()
message(STATUS "Version text: ${CALVERIN_VERSION_TEXT}")

# A header of its own, rewritten only when the text changes, so that a tree going from clean
# to dirty rebuilds the programs' entry points and nothing else.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version_text.h.in
               ${CMAKE_BINARY_DIR}/generated/calverin/version_text.h @ONLY)
