# The self-contained application directory: the executable, "VERSION" and
# the icons. scripts/install puts it under the user's data folder and
# scripts/publish-release packs it as the update archive (layout in
# README.md). `cmake --install` lays out the system-wide copy (below).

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

# System-wide (the Debian package of scripts/build-deb is made from these
# rules): the directory under lib/harmonela, owned by the system's package
# management (the updater offers nothing to a folder the user cannot write,
# nor to one that carries the package's mark), the command "harmonela" on
# the path, the launcher entry, the icons in the hicolor theme (the bundle's
# sizes and the drawing itself) and the AppStream description.
include(GNUInstallDirs)
# Not CMAKE_INSTALL_LIBDIR: the application directory holds no library, and
# it stays in one place whatever the system's library folder is.
set(_appdir lib/harmonela)
set(HARMONELA_SCREENSHOTS_URL "" CACHE STRING
    "Folder of the screenshots a software centre shows (empty: the backend's public bucket app-releases/screenshots/)")
if(HARMONELA_SCREENSHOTS_URL STREQUAL "")
  set(HARMONELA_SCREENSHOTS_URL "${HARMONELA_SUPABASE_URL}/storage/v1/object/public/app-releases/screenshots/")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/com.harmonela.app.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/com.harmonela.app.metainfo.xml @ONLY)

install(TARGETS harmonela_desktop DESTINATION ${_appdir})
install(FILES ${CMAKE_BINARY_DIR}/VERSION DESTINATION ${_appdir})
foreach(_icon IN LISTS HARMONELA_ICONS)
  string(REGEX REPLACE "=.*" "" _name "${_icon}")
  string(REGEX REPLACE ".*=" "" _px "${_icon}")
  install(FILES ${HARMONELA_ICON_DIR}/${_name} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_px}x${_px}/apps
          RENAME com.harmonela.app.png)
endforeach()
install(FILES ${HARMONELA_ICON_DIR}/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME com.harmonela.app.svg)
install(FILES ${CMAKE_BINARY_DIR}/com.harmonela.app.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${_root}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${_appdir}/harmonela_desktop\" \"\${_root}/${CMAKE_INSTALL_BINDIR}/harmonela\" SYMBOLIC)
  file(READ \"${HARMONELA_LAUNCHER_TEMPLATE}\" _entry)
  string(REPLACE \"@EXEC@\" \"harmonela\" _entry \"\${_entry}\")
  file(WRITE \"\${_root}/${CMAKE_INSTALL_DATADIR}/applications/com.harmonela.app.desktop\" \"\${_entry}\")
")
