# The travel exports' files. export_assets/ beside the program holds Leaflet's dist/ whole and
# Chart.js's single-file browser build, copied from node_modules; every export copies them into its
# folder. The replay page's three texts under web/replay/ are compiled into the program as they are.
#
# Included after lumora_core and lumora are defined; needs LUMORA_LEAFLET_DIR from assets.cmake.

set(LUMORA_EXPORT_ASSETS_DEV_DIR "${CMAKE_SOURCE_DIR}/export_assets" CACHE PATH
    "The export_assets folder of a development tree, filled by npm run vendor:export-assets; used when the program's folder has none")

set(LUMORA_CHARTJS_DIR ${CMAKE_SOURCE_DIR}/node_modules/chart.js/dist)
if(NOT EXISTS ${LUMORA_CHARTJS_DIR}/chart.umd.js)
  message(FATAL_ERROR "Chart.js not found in node_modules (run npm ci)")
endif()

# The program's folder is its resource folder.
set(LUMORA_EXPORT_ASSETS_OUT ${CMAKE_BINARY_DIR}/export_assets)
set(LUMORA_EXPORT_ASSETS_STAMP ${CMAKE_BINARY_DIR}/export_assets.stamp)
add_custom_command(
  OUTPUT ${LUMORA_EXPORT_ASSETS_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${LUMORA_EXPORT_ASSETS_OUT}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${LUMORA_LEAFLET_DIR} ${LUMORA_EXPORT_ASSETS_OUT}/leaflet
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LUMORA_EXPORT_ASSETS_OUT}/chartjs
  COMMAND ${CMAKE_COMMAND} -E copy ${LUMORA_CHARTJS_DIR}/chart.umd.js ${LUMORA_EXPORT_ASSETS_OUT}/chartjs
  COMMAND ${CMAKE_COMMAND} -E touch ${LUMORA_EXPORT_ASSETS_STAMP}
  DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Copying Leaflet and Chart.js into export_assets/"
  VERBATIM)
add_custom_target(lumora_export_assets ALL DEPENDS ${LUMORA_EXPORT_ASSETS_STAMP})
add_dependencies(lumora lumora_export_assets)

set(LUMORA_REPLAY_FILES
  ${CMAKE_SOURCE_DIR}/web/replay/index.html
  ${CMAKE_SOURCE_DIR}/web/replay/travel_replay.css
  ${CMAKE_SOURCE_DIR}/web/replay/travel_replay.js)
set(LUMORA_REPLAY_CPP ${CMAKE_BINARY_DIR}/generated/replay_texts.cpp)
add_custom_command(
  OUTPUT ${LUMORA_REPLAY_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${LUMORA_REPLAY_CPP}
          "-DTEXTS=replay_page_template=${CMAKE_SOURCE_DIR}/web/replay/index.html;replay_page_style=${CMAKE_SOURCE_DIR}/web/replay/travel_replay.css;replay_page_script=${CMAKE_SOURCE_DIR}/web/replay/travel_replay.js"
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
  DEPENDS ${LUMORA_REPLAY_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
  COMMENT "Compiling the replay page's texts into the program"
  VERBATIM)
target_sources(lumora_core PRIVATE ${LUMORA_REPLAY_CPP})

set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/gps/export_folder.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             "LUMORA_EXPORT_ASSETS_DEV_DIR=\"${LUMORA_EXPORT_ASSETS_DEV_DIR}\"")
