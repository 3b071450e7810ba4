# The external tools' pinned releases: where each is downloaded from, which
# asset this platform uses and the SHA-256 every download is checked against.
# An asset without its digest stops the configuration: no build can install
# an unchecked program.

set(HARMONELA_YT_DLP_BASE_URL "https://github.com/yt-dlp/yt-dlp/releases/download/"
    CACHE STRING "yt-dlp release-download address (followed by tag/asset)")
set(HARMONELA_FFMPEG_BASE_URL "https://github.com/eugeneware/ffmpeg-static/releases/download/"
    CACHE STRING "ffmpeg release-download address (followed by tag/asset)")
set(HARMONELA_YT_DLP_TAG "2026.03.17" CACHE STRING "yt-dlp release tag")
set(HARMONELA_FFMPEG_TAG "b6.0" CACHE STRING "ffmpeg release tag")

if(APPLE)
  set(_yt_dlp_asset "yt-dlp_macos")
  set(_ffmpeg_asset "ffmpeg-darwin-arm64.gz")
else()
  set(_yt_dlp_asset "yt-dlp_linux")
  set(_ffmpeg_asset "ffmpeg-linux-x64.gz")
endif()
set(HARMONELA_YT_DLP_ASSET "${_yt_dlp_asset}" CACHE STRING "yt-dlp release asset of this platform")
set(HARMONELA_FFMPEG_ASSET "${_ffmpeg_asset}" CACHE STRING "ffmpeg release asset of this platform (gzip)")

set(HARMONELA_TOOL_DIGESTS "" CACHE STRING
    "Expected SHA-256 per release asset: a list of asset=64-lower-case-hex entries")
set(HARMONELA_TOOL_MIRROR "" CACHE PATH
    "Folder of release assets laid out as <tag>/<asset>: their digests are computed here and added to the table")

option(HARMONELA_TOOL_MIRROR_FROM_SYSTEM
       "Fill HARMONELA_TOOL_MIRROR from this system's yt-dlp and ffmpeg at configure time (development builds)" OFF)
if(HARMONELA_TOOL_MIRROR_FROM_SYSTEM)
  if(NOT HARMONELA_TOOL_MIRROR)
    message(FATAL_ERROR "HARMONELA_TOOL_MIRROR_FROM_SYSTEM needs HARMONELA_TOOL_MIRROR")
  endif()
  execute_process(
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/tool-mirror" "${HARMONELA_TOOL_MIRROR}"
            "${HARMONELA_YT_DLP_TAG}" "${HARMONELA_YT_DLP_ASSET}" "${HARMONELA_FFMPEG_TAG}" "${HARMONELA_FFMPEG_ASSET}"
    RESULT_VARIABLE _mirror_rc)
  if(NOT _mirror_rc EQUAL 0)
    message(FATAL_ERROR "scripts/tool-mirror failed (${_mirror_rc})")
  endif()
endif()

# The table: asset name -> digest.
set(_tool_digests ${HARMONELA_TOOL_DIGESTS})
if(HARMONELA_TOOL_MIRROR)
  foreach(_pair "${HARMONELA_YT_DLP_TAG}/${HARMONELA_YT_DLP_ASSET}" "${HARMONELA_FFMPEG_TAG}/${HARMONELA_FFMPEG_ASSET}")
    set(_file "${HARMONELA_TOOL_MIRROR}/${_pair}")
    if(EXISTS "${_file}")
      file(SHA256 "${_file}" _sum)
      get_filename_component(_asset "${_file}" NAME)
      list(PREPEND _tool_digests "${_asset}=${_sum}")
    endif()
  endforeach()
endif()

function(harmonela_tool_digest asset out)
  foreach(_entry IN LISTS _tool_digests)
    if(_entry MATCHES "^([^=]+)=(.*)$" AND CMAKE_MATCH_1 STREQUAL asset)
      set(_digest "${CMAKE_MATCH_2}")
      if(NOT _digest MATCHES "^[0-9a-f]+$" OR NOT _digest MATCHES "^................................................................$")
        message(FATAL_ERROR "HARMONELA_TOOL_DIGESTS: the digest of ${asset} must be 64 lower-case hex digits, not '${_digest}'")
      endif()
      set(${out} "${_digest}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "No SHA-256 for the release asset ${asset}: add ${asset}=<digest> to HARMONELA_TOOL_DIGESTS "
                      "(or put the asset under HARMONELA_TOOL_MIRROR)")
endfunction()

harmonela_tool_digest("${HARMONELA_YT_DLP_ASSET}" HARMONELA_YT_DLP_DIGEST)
harmonela_tool_digest("${HARMONELA_FFMPEG_ASSET}" HARMONELA_FFMPEG_DIGEST)
