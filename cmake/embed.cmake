# calverin_embed(<target> <output.cpp> FILES <file>...)
# Compiles small files (icons) into <target> as byte arrays. The generated unit defines
#   std::span<const unsigned char> calverin::assets::Find(std::string_view name)
# which returns the bytes of the file with that base name, or an empty span.
function(calverin_embed target output)
  cmake_parse_arguments(E "" "" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DFILES=${E_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${target} assets"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
