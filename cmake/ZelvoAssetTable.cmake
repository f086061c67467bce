# zelvo_asset_table(<target> INPUT <dir> FUNCTION <namespace::function> [DEPENDS ...])
# Generates a static library holding the asset table of <dir>; the function
# returns its descriptor. DEPENDS names what must be built first (the web
# interface's build step) besides the files already in <dir> at configure
# time.
function(zelvo_asset_table target)
  cmake_parse_arguments(A "" "INPUT;FUNCTION" "DEPENDS" ${ARGN})
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(out_bin ${CMAKE_CURRENT_BINARY_DIR}/${target}.bin)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_bin}
    COMMAND $<TARGET_FILE:zelvo-asset-gen> table ${A_INPUT} ${out_cpp} ${out_bin} ${A_FUNCTION}
    DEPENDS zelvo-asset-gen ${A_DEPENDS}
    COMMENT "Generating the asset table ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out_cpp})
  target_link_libraries(${target} PUBLIC zelvo_options)
  # The object pulls the streams in with .incbin: rebuild it when they change.
  set_source_files_properties(${out_cpp} PROPERTIES OBJECT_DEPENDS ${out_bin})
endfunction()
