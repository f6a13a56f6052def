// The map tab's five tile sources: the public servers by default, or one origin for all five
// from LUMORA_MAP_TILE_ORIGIN (tests point the tab at a loopback server). The page reads the
// table from the generated asset "map/tile_sources.json"; the page's security policy admits
// exactly these origins for images.
#include <brotli/encode.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <regex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/diagnostics.hpp"

namespace lumora {

namespace {

/// The public default of each source: origin (with "{s}" for lettered sub-domains) and path.
struct TileDefault {
  const char* id;
  const char* label;
  const char* origin;
  const char* path;
  const char* attribution;
  // 512 goes with a zoom offset of -1: a 512 pixel tile covers the ground of four 256 pixel tiles
  // one level deeper, so the page asks for one level less.
  int tile_size;
  int zoom_offset;
};

constexpr TileDefault tile_defaults[] = {
    {"osm", "OpenStreetMap", "https://{s}.tile.openstreetmap.org", "/{z}/{x}/{y}.png", "© OpenStreetMap contributors", 256, 0},
    {"osm_jp", "OpenStreetMap日本語", "https://tile.openstreetmap.jp", "/styles/osm-bright/512/{z}/{x}/{y}.png",
     "© OpenStreetMap contributors", 512, -1},
    {"gsi_std", "地理院地図（標準）", "https://cyberjapandata.gsi.go.jp", "/xyz/std/{z}/{x}/{y}.png", "© 国土地理院", 256, 0},
    {"gsi_pale", "地理院地図（淡色）", "https://cyberjapandata.gsi.go.jp", "/xyz/pale/{z}/{x}/{y}.png", "© 国土地理院", 256, 0},
    {"gsi_photo", "空中写真", "https://cyberjapandata.gsi.go.jp", "/xyz/seamlessphoto/{z}/{x}/{y}.jpg", "© 国土地理院", 256, 0},
};

// Each letter stands for one server: it replaces "{s}" and yields one origin for the security
// policy.
constexpr const char* osm_subdomains = "abc";

}  // namespace

std::optional<std::string> map_tile_origin_override(std::string_view value) {
  // scheme://host[:port] and nothing else: no user, path, query or fragment.
  static const std::regex origin(R"(https?://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?)");
  if (!std::regex_match(value.begin(), value.end(), origin)) return std::nullopt;
  return std::string(value);
}

std::vector<MapTileSource> map_tile_sources() {
  std::optional<std::string> override_origin;
  // A variable set to the empty string counts as unset and leaves no log line.
  if (const char* env = std::getenv("LUMORA_MAP_TILE_ORIGIN"); env != nullptr && *env != '\0') {
    override_origin = map_tile_origin_override(env);
    if (!override_origin)
      write_diag_line(fmt::format("[gps] LUMORA_MAP_TILE_ORIGIN ignored (an http or https origin only): {}", env));
  }
  std::vector<MapTileSource> out;
  for (const auto& d : tile_defaults) {
    MapTileSource s{d.id, d.label, {}, d.attribution, {}, d.tile_size, d.zoom_offset, {}};
    const std::string origin = override_origin ? *override_origin : d.origin;
    s.url = origin + d.path;
    if (!override_origin && s.url.find("{s}") != std::string::npos) {
      for (const char* c = osm_subdomains; *c; ++c) {
        s.subdomains += *c;
        const auto at = origin.find("{s}");
        // The 3 is the length of "{s}". The position is looked up in the origin, so a table entry
        // must carry the placeholder there and not in its path.
        s.origins.push_back(origin.substr(0, at) + *c + origin.substr(at + 3));
      }
    } else {
      s.origins.push_back(origin);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string map_tile_sources_json(const std::vector<MapTileSource>& sources) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : sources) {
    nlohmann::ordered_json o{{"id", s.id}, {"label", s.label}, {"url", s.url}, {"attribution", s.attribution},
                             {"tileSize", s.tile_size}, {"zoomOffset", s.zoom_offset}, {"maxZoom", 18}};
    // The key is left out when a source has no lettered servers, so the page sees it only beside a
    // url containing "{s}".
    if (!s.subdomains.empty()) o["subdomains"] = s.subdomains;
    list.push_back(std::move(o));
  }
  return list.dump();
}

std::string map_tile_img_sources(const std::vector<MapTileSource>& sources) {
  std::vector<std::string> origins;
  for (const auto& s : sources) {
    for (const auto& o : s.origins) {
      // Keeps the first appearance and drops repeats: the three gsi sources share one origin, so
      // the default table gives five origins, and an override gives one.
      if (std::find(origins.begin(), origins.end(), o) == origins.end()) origins.push_back(o);
    }
  }
  std::string out;
  // The leading blank lets page_security_policy append the result straight after "blob:"; with no
  // sources the text is empty and the policy stays well formed.
  for (const auto& o : origins) out += " " + o;
  return out;
}

shell::AssetTable with_map_tile_asset(shell::AssetTable assets, const std::vector<MapTileSource>& sources) {
  // Each table made lives as long as the process (contexts are built once, tests a few times).
  struct Owned {
    std::vector<shell::AssetEntry> entries;
    std::vector<std::uint8_t> stream;
  };
  // Guards the list of tables; the JSON and its compression are finished before the lock is taken.
  static std::mutex mutex;
  // A deque leaves existing elements in place when it grows at the end, so the spans handed out
  // for earlier tables stay valid.
  static std::deque<Owned> tables;
  static constexpr std::string_view key = "/map/tile_sources.json";
  const std::string json = map_tile_sources_json(sources);
  // Goes in as the buffer's capacity and comes back from the encoder as the number of bytes
  // written.
  std::size_t size = BrotliEncoderMaxCompressedSize(json.size()) + 16;
  std::vector<std::uint8_t> stream(size, 0);
  // When compression fails the caller gets its table back unchanged, without the tile asset.
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, json.size(),
                             reinterpret_cast<const std::uint8_t*>(json.data()), &size, stream.data()))
    return assets;
  stream.resize(size);
  const std::lock_guard lock(mutex);
  Owned& owned = tables.emplace_back();
  owned.stream = std::move(stream);
  // The incoming entries are only a view of storage held elsewhere, so they are copied before
  // being edited.
  owned.entries.assign(assets.entries.begin(), assets.entries.end());
  std::erase_if(owned.entries, [](const shell::AssetEntry& e) { return e.key == key; });
  // The binary search relies on entries sorted by key, and inserting at its result keeps that
  // order. Any older entry with this key is already gone, so the key appears once.
  const auto at = std::lower_bound(owned.entries.begin(), owned.entries.end(), key,
                                   [](const shell::AssetEntry& e, std::string_view k) { return e.key < k; });
  // The entry pairs the compressed bytes with the length of the uncompressed JSON.
  owned.entries.insert(at, shell::AssetEntry{key, std::span<const std::uint8_t>(owned.stream), json.size()});
  // Taken only after the insert, which may move the vector's storage and would leave an earlier
  // span dangling.
  assets.entries = std::span<const shell::AssetEntry>(owned.entries);
  return assets;
}

}  // namespace lumora
