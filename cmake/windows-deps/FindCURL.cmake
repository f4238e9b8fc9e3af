# CMake's own FindCURL, plus what the static libcurl links (zlib and the Windows libraries of its
# sockets, Schannel and crypto) and the define that stops its headers from importing from a DLL.
# libcurl is built with its own makefile, which installs no CMake package, so the package
# search is skipped.
set(CURL_NO_CURL_CMAKE ON)
include(${CMAKE_ROOT}/Modules/FindCURL.cmake)
if(CURL_FOUND AND TARGET CURL::libcurl)
  find_package(ZLIB REQUIRED)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    ZLIB::ZLIB ws2_32 crypt32 bcrypt)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  list(APPEND CURL_LIBRARIES ${ZLIB_LIBRARIES} ws2_32 crypt32 bcrypt)
endif()
