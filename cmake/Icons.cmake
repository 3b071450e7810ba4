# The application's icons, drawn when the build is made: the logo's mark
# (five rounded bars on a base line, the interface's Logo) in the brand blue
# on the window background, as an SVG rasterised to the bundle's PNG sizes.
# The largest is also built into the executable as the window's icon.

find_program(HARMONELA_RSVG_CONVERT rsvg-convert REQUIRED)

set(HARMONELA_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(_svg ${HARMONELA_ICON_DIR}/icon.svg)

# x, y, width, height of each bar in the mark's 416 x 308 box.
set(_bars "12 0 56 280" "108 180 56 100" "188 88 56 192" "268 88 56 192" "348 180 56 100" "0 292 416 16")
set(_rects "")
foreach(_bar IN LISTS _bars)
  separate_arguments(_b UNIX_COMMAND "${_bar}")
  list(GET _b 0 _x)
  list(GET _b 1 _y)
  list(GET _b 2 _w)
  list(GET _b 3 _h)
  string(APPEND _rects "    <rect x=\"${_x}\" y=\"${_y}\" width=\"${_w}\" height=\"${_h}\" rx=\"8\" ry=\"8\"/>\n")
endforeach()
# The mark at three quarters of the 512 px square, centred.
file(MAKE_DIRECTORY ${HARMONELA_ICON_DIR})
file(CONFIGURE OUTPUT ${_svg} CONTENT
"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" height=\"512\" viewBox=\"0 0 512 512\">
  <rect width=\"512\" height=\"512\" rx=\"112\" ry=\"112\" fill=\"#030712\"/>
  <g fill=\"#3b82f6\" transform=\"translate(100 140.5) scale(0.75)\">
${_rects}  </g>
</svg>
" @ONLY)

# File name in the bundle -> pixel size.
set(HARMONELA_ICONS "32x32.png=32" "128x128.png=128" "128x128@2x.png=256")
set(HARMONELA_ICON_FILES "")
foreach(_icon IN LISTS HARMONELA_ICONS)
  string(REGEX REPLACE "=.*" "" _name "${_icon}")
  string(REGEX REPLACE ".*=" "" _px "${_icon}")
  add_custom_command(OUTPUT ${HARMONELA_ICON_DIR}/${_name}
                     COMMAND ${HARMONELA_RSVG_CONVERT} -w ${_px} -h ${_px} -o ${HARMONELA_ICON_DIR}/${_name} ${_svg}
                     DEPENDS ${_svg} VERBATIM)
  list(APPEND HARMONELA_ICON_FILES ${HARMONELA_ICON_DIR}/${_name})
endforeach()
add_custom_target(harmonela_icons DEPENDS ${HARMONELA_ICON_FILES})

harmonela_embed_file(HARMONELA_EMBED_SOURCES harmonela_window_icon ${HARMONELA_ICON_DIR}/128x128@2x.png)
