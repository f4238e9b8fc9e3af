# CMake's own FindTIFF, plus what a static libtiff links: its JPEG and Deflate codecs need
# libjpeg and zlib after it on the link line. libtiff's exported targets say so, but FindTIFF
# does not read them.
include(${CMAKE_ROOT}/Modules/FindTIFF.cmake)
if(TIFF_FOUND AND TARGET TIFF::TIFF)
  find_package(JPEG REQUIRED)
  find_package(ZLIB REQUIRED)
  set_property(TARGET TIFF::TIFF APPEND PROPERTY INTERFACE_LINK_LIBRARIES JPEG::JPEG ZLIB::ZLIB)
  list(APPEND TIFF_LIBRARIES ${JPEG_LIBRARIES} ${ZLIB_LIBRARIES})
endif()
