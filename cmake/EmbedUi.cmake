# Builds the interface with Vite and embeds the result, as one gzip-compressed
# tar archive, into the library. A change of any file under ui/ (outside
# node_modules) reruns the build and relinks the executable.
include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)

set(HARMONELA_UI_ARCHIVE "${CMAKE_BINARY_DIR}/generated/ui.tar.gz")
set(HARMONELA_UI_OUT "${CMAKE_BINARY_DIR}/ui-dist")

if(HARMONELA_BUILD_UI)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  file(GLOB_RECURSE HARMONELA_UI_INPUTS CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/ui/*.ts ${CMAKE_SOURCE_DIR}/ui/*.tsx ${CMAKE_SOURCE_DIR}/ui/*.css
    ${CMAKE_SOURCE_DIR}/ui/*.html ${CMAKE_SOURCE_DIR}/ui/*.json ${CMAKE_SOURCE_DIR}/ui/*.svg)
  list(FILTER HARMONELA_UI_INPUTS EXCLUDE REGEX "/node_modules/")
  list(FILTER HARMONELA_UI_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")
  add_custom_command(
    OUTPUT "${HARMONELA_UI_ARCHIVE}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${HARMONELA_UI_OUT}"
    COMMAND ${CMAKE_COMMAND} -E env
      "HARMONELA_SUPABASE_URL=${HARMONELA_SUPABASE_URL}"
      "HARMONELA_SUPABASE_ANON_KEY=${HARMONELA_SUPABASE_ANON_KEY}"
      "HARMONELA_VERSION=${PROJECT_VERSION}"
      "HARMONELA_AUTOMATION=$<IF:$<BOOL:${HARMONELA_AUTOMATION}>,ON,OFF>"
      ${NPM_EXECUTABLE} run --silent build -- --outDir "${HARMONELA_UI_OUT}" --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E chdir "${HARMONELA_UI_OUT}"
      ${CMAKE_COMMAND} -E tar czf "${HARMONELA_UI_ARCHIVE}" --format=gnutar .
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/ui"
    DEPENDS ${HARMONELA_UI_INPUTS}
    COMMENT "Building the interface"
    VERBATIM)
else()
  # Services-only builds embed a tiny page so the host still starts.
  set(placeholder "${CMAKE_BINARY_DIR}/ui-placeholder")
  file(WRITE "${placeholder}/index.html"
    "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Harmonela</title></head><body></body></html>\n")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
  if(NOT EXISTS "${HARMONELA_UI_ARCHIVE}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf "${HARMONELA_UI_ARCHIVE}" --format=gnutar index.html
                    WORKING_DIRECTORY "${placeholder}")
  endif()
endif()

set(HARMONELA_UI_EMBED_SOURCES "")
harmonela_embed_file(HARMONELA_UI_EMBED_SOURCES harmonela_ui_archive "${HARMONELA_UI_ARCHIVE}")
