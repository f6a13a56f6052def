# Installing Lumora (`cmake --install`, `make install`) and its Debian package (`make package`).
#
# The program goes into bin/, its window module into lib/x86_64-linux-gnu/lumora/ (the folder
# LUMORA_WINDOW_MODULE_DIR names); what it reads at run time beside the code (the travel exports'
# libraries, without their source maps) into share/lumora/, which the program finds from its own
# location; the desktop entry, the icon in the hicolor theme and the AppStream metainfo where the
# freedesktop conventions put them; the manual page, and the copyright file and changelog where
# Debian's policy puts them. Included after lumora and its export assets are defined.

include(GNUInstallDirs)

set(LUMORA_APP_ID com.user.lumora)
set(LUMORA_LINUX_DATA ${CMAKE_SOURCE_DIR}/data/linux)

install(TARGETS lumora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window module, which the program opens from ../${LUMORA_WINDOW_MODULE_DIR}/ when it makes its window.
install(TARGETS lumora_window LIBRARY DESTINATION ${LUMORA_WINDOW_MODULE_DIR})
# Leaflet's dist/ carries source maps (2 MB) that no export page reads.
install(DIRECTORY ${LUMORA_EXPORT_ASSETS_OUT}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/lumora/export_assets
        PATTERN "*.map" EXCLUDE)
install(FILES ${LUMORA_LINUX_DATA}/${LUMORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LUMORA_LINUX_DATA}/${LUMORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${LUMORA_LINUX_DATA}/${LUMORA_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The icon's bitmaps, drawn from the one SVG at build time.
find_program(LUMORA_VIPSTHUMBNAIL vipsthumbnail REQUIRED)
set(LUMORA_ICON_SIZES 16 24 32 48 64 128 256 512)
set(LUMORA_ICON_PNGS "")
foreach(size ${LUMORA_ICON_SIZES})
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${LUMORA_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${LUMORA_VIPSTHUMBNAIL} ${LUMORA_LINUX_DATA}/${LUMORA_APP_ID}.svg -s ${size} -o ${png}[strip]
    DEPENDS ${LUMORA_LINUX_DATA}/${LUMORA_APP_ID}.svg
    COMMENT "Drawing the ${size} px icon"
    VERBATIM)
  list(APPEND LUMORA_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(lumora_icons ALL DEPENDS ${LUMORA_ICON_PNGS})
# Whatever builds the program also draws the icons that its install needs.
add_dependencies(lumora lumora_icons)

# The manual page and the changelog, compressed as Debian's policy wants them: gzip -9 without
# the file's name and time, so the same text gives the same bytes.
find_program(LUMORA_GZIP gzip REQUIRED)
set(LUMORA_DOCS_OUT ${CMAKE_BINARY_DIR}/docs)
set(LUMORA_MAN_PAGE ${LUMORA_DOCS_OUT}/lumora.1.gz)
set(LUMORA_CHANGELOG ${LUMORA_DOCS_OUT}/changelog.gz)
foreach(pair "lumora.1|${LUMORA_MAN_PAGE}" "changelog|${LUMORA_CHANGELOG}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 compressed)
  string(REGEX REPLACE "\\.gz$" "" plain "${compressed}")
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${LUMORA_DOCS_OUT}
    COMMAND ${CMAKE_COMMAND} -E copy ${LUMORA_LINUX_DATA}/${source} ${plain}
    COMMAND ${LUMORA_GZIP} -9nf ${plain}
    DEPENDS ${LUMORA_LINUX_DATA}/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endforeach()
add_custom_target(lumora_docs ALL DEPENDS ${LUMORA_MAN_PAGE} ${LUMORA_CHANGELOG})
add_dependencies(lumora lumora_docs)
install(FILES ${LUMORA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${LUMORA_CHANGELOG} ${LUMORA_LINUX_DATA}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumora)

# The Debian package: its dependencies are read from the libraries the program links
# (dpkg-shlibdeps), plus the media tools it starts and the libraries it opens.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lumora developers")
set(CPACK_PACKAGE_CONTACT "Lumora developers <lumora-app@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Fast image viewer and optimizer")
# The control file's extended description, in lines of at most 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Lumora finds the pictures, videos and PDF documents in your folders and shows"
    "them as a day-by-day timeline, as folder albums and as favorites, with"
    "thumbnails cached on disk. Around its viewer it carries duplicate and"
    "similar-image search, EXIF editing, GPS track matching with travel-map export,"
    "batch conversion, bulk rename, an ID photo maker, a small editor and a"
    "slideshow.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/lumora-app/lumora")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libheif and poppler are opened at first use, not linked, so dpkg-shlibdeps does not see them.
# The page draws its texts and symbols with DejaVu Sans, IPA P Gothic (Japanese), Noto Color
# Emoji and Symbola (the few symbols the others lack); a test checks every glyph against them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, libheif1, libpoppler-glib8, fonts-dejavu-core, fonts-ipafont-gothic, fonts-noto-color-emoji, fonts-symbola")
# The web view's GStreamer plays video with the base and good sets (which the web engine's
# package depends on), the libav set (H.264, HEVC, AAC) and the bad set's parsers; the Linux panel
# checks exactly these. The ugly set adds nothing to MP4, MOV and WebM that libav lacks.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "glib-networking, gstreamer1.0-libav, gstreamer1.0-gl, gstreamer1.0-plugins-bad")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
