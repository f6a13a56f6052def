# Bundles web/ with esbuild into ${CMAKE_BINARY_DIR}/dist and embeds that folder into the program.
#
# Sets LUMORA_ASSET_SOURCES to the generated source that defines lumora::embedded_asset_table().
# Needs PkgConfig::BROTLI, Threads::Threads and LUMORA_WARNINGS from the including file; finds GLib itself.
#
# The chain: any file under web/ (or the lock file, or the bundling script) → dist/ and its
# stamp → asset_embed → embedded_assets.cpp + .bin → lumora_core → every program linking it.

find_program(NODE_EXECUTABLE NAMES node nodejs DOC "NodeJS, for bundling the front end" REQUIRED)

set(LUMORA_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(LUMORA_DIST_STAMP ${CMAKE_BINARY_DIR}/dist.stamp)
set(LUMORA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(LUMORA_ASSET_CPP ${LUMORA_GENERATED_DIR}/embedded_assets.cpp)
set(LUMORA_ASSET_BIN ${LUMORA_GENERATED_DIR}/embedded_assets.bin)

# CONFIGURE_DEPENDS re-globs on every build, so a new or deleted file under web/ is noticed
# without a manual re-configure.
file(GLOB_RECURSE LUMORA_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)

set(LUMORA_LEAFLET_DIR ${CMAKE_SOURCE_DIR}/node_modules/leaflet/dist)
if(NOT EXISTS ${LUMORA_LEAFLET_DIR}/leaflet.js)
  message(FATAL_ERROR "Leaflet not found in node_modules (run npm ci)")
endif()

add_custom_command(
  OUTPUT ${LUMORA_DIST_STAMP}
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/build-web.mjs
          --src ${CMAKE_SOURCE_DIR}/web --out ${LUMORA_DIST_DIR} --meta ${CMAKE_BINARY_DIR}/dist-meta.json
  # Leaflet's distribution files, as the map tab loads them: leaflet/leaflet.css, leaflet.js, images/.
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LUMORA_DIST_DIR}/leaflet
  COMMAND ${CMAKE_COMMAND} -E copy ${LUMORA_LEAFLET_DIR}/leaflet.css ${LUMORA_LEAFLET_DIR}/leaflet.js ${LUMORA_DIST_DIR}/leaflet
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${LUMORA_LEAFLET_DIR}/images ${LUMORA_DIST_DIR}/leaflet/images
  # The ID photo maker's models/, mediapipe-selfie/ and tfjs-wasm/, as its screen loads them.
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/copy-idphoto-assets.mjs --out ${LUMORA_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${LUMORA_DIST_STAMP}
  DEPENDS ${LUMORA_WEB_FILES}
          ${CMAKE_SOURCE_DIR}/package-lock.json
          ${CMAKE_SOURCE_DIR}/scripts/build-web.mjs
          ${CMAKE_SOURCE_DIR}/scripts/copy-idphoto-assets.mjs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Bundling the front end into dist/"
  VERBATIM)

# A host tool run at build time; it never goes into the program itself. GLib hashes the scripts.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_executable(asset_embed ${CMAKE_SOURCE_DIR}/tools/asset_embed.cpp)
target_compile_options(asset_embed PRIVATE ${LUMORA_WARNINGS})
target_link_libraries(asset_embed PRIVATE PkgConfig::BROTLI PkgConfig::GLIB Threads::Threads)

add_custom_command(
  OUTPUT ${LUMORA_ASSET_CPP} ${LUMORA_ASSET_BIN}
  COMMAND asset_embed ${LUMORA_DIST_DIR} ${LUMORA_ASSET_CPP} ${LUMORA_ASSET_BIN}
  DEPENDS asset_embed ${LUMORA_DIST_STAMP}
  COMMENT "Embedding dist/ into the program"
  VERBATIM)

# The compiler's dependency scan cannot see through .incbin, so the blob is named here;
# a changed blob with an unchanged table still recompiles the object that carries it.
set_source_files_properties(${LUMORA_ASSET_CPP} PROPERTIES
  GENERATED TRUE
  OBJECT_DEPENDS ${LUMORA_ASSET_BIN})

set(LUMORA_ASSET_SOURCES ${LUMORA_ASSET_CPP})
