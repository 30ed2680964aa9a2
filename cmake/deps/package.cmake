# What `cmake --install` puts into a Debian system's folders (prefix /usr): the program and
# the translation engine, the onnxruntime library the engine loads (kept private), the
# desktop entry that also registers the join-link type, the AppStream metadata, icons at
# the usual sizes and the manual pages. scripts/package installs a build with these rules
# into a tree and makes the Debian package from it.
if(NOT TARGET QuorvelSession OR NOT TARGET quorvel-voice-translate)
  return()
endif()

set(qv_pkg_src "${CMAKE_SOURCE_DIR}/packaging")
set(qv_pkg_out "${CMAKE_BINARY_DIR}/packaging")
set(QV_APP_ID "com.quorvel.session")

install(TARGETS QuorvelSession quorvel-voice-translate RUNTIME DESTINATION bin)
# The engine finds it in ../lib/quorvel-session from its own folder.
install(FILES "${QV_ORT_LIBRARY}" DESTINATION lib/quorvel-session PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES "${qv_pkg_src}/${QV_APP_ID}.desktop" DESTINATION share/applications)
configure_file("${qv_pkg_src}/${QV_APP_ID}.metainfo.xml.in" "${qv_pkg_out}/${QV_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${qv_pkg_out}/${QV_APP_ID}.metainfo.xml" DESTINATION share/metainfo)
install(FILES "${qv_pkg_src}/QuorvelSession.1" "${qv_pkg_src}/quorvel-voice-translate.1" DESTINATION share/man/man1)

# The icon: the drawing itself, and pictures of it at the sizes desktops look for.
install(FILES "${qv_pkg_src}/${QV_APP_ID}.svg" DESTINATION share/icons/hicolor/scalable/apps)
find_program(QV_RSVG_CONVERT rsvg-convert)
set(qv_icon_pngs)
foreach(size 16 24 32 48 64 128 256 512)
  set(png "${qv_pkg_out}/icons/${size}x${size}/${QV_APP_ID}.png")
  add_custom_command(
    OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${qv_pkg_out}/icons/${size}x${size}"
    COMMAND "${QV_RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${qv_pkg_src}/${QV_APP_ID}.svg"
    DEPENDS "${qv_pkg_src}/${QV_APP_ID}.svg"
    COMMENT "Drawing the ${size}x${size} icon")
  list(APPEND qv_icon_pngs "${png}")
  install(FILES "${png}" DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
# Built only for a package (scripts/package builds it), so the everyday build needs no
# drawing tool.
add_custom_target(qv_package_files DEPENDS ${qv_icon_pngs})

# The lintian findings the package keeps, each with its reason.
install(FILES "${qv_pkg_src}/lintian-overrides" DESTINATION share/lintian/overrides RENAME quorvel-session)
