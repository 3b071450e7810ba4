# The self-contained application directory: the executable, "VERSION" and
# the icons. scripts/install puts it under the user's data folder and
# scripts/publish-release packs it as the update archive (layout in
# README.md); `cmake --install` lays the same directory out system-wide.

set(HARMONELA_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
set(HARMONELA_LAUNCHER_TEMPLATE ${CMAKE_SOURCE_DIR}/cmake/com.harmonela.app.desktop.in)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/VERSION CONTENT "${HARMONELA_VERSION}\n")

add_custom_target(harmonela_bundle
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HARMONELA_BUNDLE_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HARMONELA_BUNDLE_DIR}/icons
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:harmonela_desktop> ${HARMONELA_BUNDLE_DIR}/harmonela_desktop
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/VERSION ${HARMONELA_BUNDLE_DIR}/VERSION
  COMMAND ${CMAKE_COMMAND} -E copy ${HARMONELA_ICON_FILES} ${HARMONELA_BUNDLE_DIR}/icons/
  DEPENDS harmonela_desktop harmonela_icons
  VERBATIM)

# System-wide: the directory under lib/harmonela, owned by the system's
# package management (the updater offers nothing to a folder the user cannot
# write), the launcher entry and the icons in the hicolor theme.
include(GNUInstallDirs)
set(_appdir ${CMAKE_INSTALL_LIBDIR}/harmonela)
install(TARGETS harmonela_desktop DESTINATION ${_appdir})
install(FILES ${CMAKE_BINARY_DIR}/VERSION DESTINATION ${_appdir})
install(FILES ${HARMONELA_ICON_FILES} DESTINATION ${_appdir}/icons)
foreach(_icon IN LISTS HARMONELA_ICONS)
  string(REGEX REPLACE "=.*" "" _name "${_icon}")
  string(REGEX REPLACE ".*=" "" _px "${_icon}")
  install(FILES ${HARMONELA_ICON_DIR}/${_name} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_px}x${_px}/apps
          RENAME com.harmonela.app.png)
endforeach()
install(CODE "
  file(READ \"${HARMONELA_LAUNCHER_TEMPLATE}\" _entry)
  string(REPLACE \"@EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/${_appdir}/harmonela_desktop\" _entry \"\${_entry}\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/com.harmonela.app.desktop\" \"\${_entry}\")
")
