// The application configuration: package data, the window "main", the access-control tables and the embedded front end.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace lumora {

/// The application context fixed at build time (the shell's Context).
using AppContext = shell::Context;

/// The front-end files built into the program (generated at build time).
shell::AssetTable embedded_asset_table();

/// The content security policy sent with the page: scripts from the program's origin and the
/// hashes of its embedded scripts only; images also from `img_sources` (" https://a ...").
std::string page_security_policy(const shell::AssetTable& assets, std::string_view img_sources = {});

/// One tile source of the map tab.
struct MapTileSource {
  std::string id, label;
  std::string url;  ///< the tile URL template ("https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png")
  std::string attribution;
  std::string subdomains;  ///< letters for "{s}"; empty without
  int tile_size = 256;
  int zoom_offset = 0;
  std::vector<std::string> origins;  ///< every origin the template reaches
};

/// The five sources: the public servers over https, or LUMORA_MAP_TILE_ORIGIN (an http or https
/// origin) in place of every origin, the paths kept. Another value is ignored with a "[gps]" line.
std::vector<MapTileSource> map_tile_sources();
/// The origin itself when `value` is exactly scheme://host[:port] of http or https.
std::optional<std::string> map_tile_origin_override(std::string_view value);
/// The table as the page reads it from "map/tile_sources.json".
std::string map_tile_sources_json(const std::vector<MapTileSource>& sources);
/// The distinct origins, each after a blank, for the policy's img-src.
std::string map_tile_img_sources(const std::vector<MapTileSource>& sources);
/// The table with "/map/tile_sources.json" added (or replaced).
shell::AssetTable with_map_tile_asset(shell::AssetTable assets, const std::vector<MapTileSource>& sources);

/// Assembles the application context around the embedded asset table and the tile table.
/// Fails only when one of its constant texts does not parse.

std::expected<AppContext, std::string> build_app_context(shell::AssetTable assets);

/// The access-control tables of the plugin commands.
shell::AccessControl build_access_control();

/// True when the opener plugin may open `url` ("mailto:*", "tel:*", "http://*", "https://*").
bool opener_url_allowed(const shell::AccessControl& acl, std::string_view url);

}  // namespace lumora
