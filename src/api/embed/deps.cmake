# The web client's build output and the documentation pages, each compiled into one
# generated source of its own. A file added to either directory is picked up at the next
# build (the globs re-run), and only that one source is compiled again.
set(FOLIOARK_WEB_DIST "${PROJECT_SOURCE_DIR}/web/dist" CACHE PATH
    "Directory of the web client's build output, embedded into the executable")
set(FOLIOARK_DOCS_DIR "${PROJECT_SOURCE_DIR}/docs")

function(folioark_embed_directory target dir name)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DEMBED_DIR=${dir} -DEMBED_OUT=${out} -DEMBED_NAME=${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_directory.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_directory.cmake
    COMMENT "Embedding ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # A table is mostly one long literal: it is compiled alone, never as part of a unity unit.
  set_source_files_properties("${out}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

folioark_embed_directory(${FOLIOARK_TARGET} "${FOLIOARK_WEB_DIST}" web_assets_table)
folioark_embed_directory(${FOLIOARK_TARGET} "${FOLIOARK_DOCS_DIR}" docs_table)
