// The map tab's tile sources: the public defaults, the loopback override and what it refuses,
// the generated "map/tile_sources.json" asset and the page's img-src.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/scoped_env.hpp"

namespace lumora {
namespace {

// An origin is http or https, a host and an optional port. Even a lone trailing slash is refused,
// as are user info, a query and a blank in the host; a bracketed IPv6 host is taken.
TEST(MapTiles, OriginOverrideTakesAnOriginOnly) {
  const struct {
    const char* value;
    bool taken;
  } cases[] = {
      {"http://127.0.0.1:8123", true},  {"https://tiles.example", true}, {"http://[::1]:9", true},
      {"http://localhost", true},       {"ftp://127.0.0.1", false},      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:1/x", false},  {"http://u@127.0.0.1", false},   {"http://h?q", false},
      {"javascript:alert(1)", false},   {"127.0.0.1:80", false},         {"http://a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(map_tile_origin_override(c.value).has_value(), c.taken) << c.value;
}

// The variable is read again on each map_tile_sources() call, so one process can go through unset,
// valid and refused values in turn.
TEST(MapTiles, DefaultsAndOverride) {
  {
    ScopedEnv unset("LUMORA_MAP_TILE_ORIGIN", std::nullopt);
    const auto sources = map_tile_sources();
    ASSERT_EQ(sources.size(), 5u);
    EXPECT_EQ(sources[0].id, "osm");
    EXPECT_EQ(sources[0].url, "https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png");
    EXPECT_EQ(sources[1].url, "https://tile.openstreetmap.jp/styles/osm-bright/512/{z}/{x}/{y}.png");
    EXPECT_EQ(sources[1].tile_size, 512);
    // A 512-pixel tile covers the area of four 256-pixel ones, so Leaflet must ask one level
    // lower: map zoom 10 fetches z = 9.
    EXPECT_EQ(sources[1].zoom_offset, -1);
    EXPECT_EQ(sources[4].url, "https://cyberjapandata.gsi.go.jp/xyz/seamlessphoto/{z}/{x}/{y}.jpg");
    // {s} expands to the hosts a, b and c, and an origin shared by several sources is listed once.
    // The leading blank lets the text be appended straight to a source list.
    EXPECT_EQ(map_tile_img_sources(sources),
              " https://a.tile.openstreetmap.org https://b.tile.openstreetmap.org https://c.tile.openstreetmap.org "
              "https://tile.openstreetmap.jp https://cyberjapandata.gsi.go.jp");
  }
  ScopedEnv set("LUMORA_MAP_TILE_ORIGIN", "http://127.0.0.1:8123");
  const auto sources = map_tile_sources();
  // The override replaces scheme and host, including the {s} subdomain, and keeps each source's
  // path.
  EXPECT_EQ(sources[0].url, "http://127.0.0.1:8123/{z}/{x}/{y}.png");
  EXPECT_EQ(sources[2].url, "http://127.0.0.1:8123/xyz/std/{z}/{x}/{y}.png");
  // All five sources now share one origin, so a single entry is left.
  EXPECT_EQ(map_tile_img_sources(sources), " http://127.0.0.1:8123");
  const auto json = nlohmann::json::parse(map_tile_sources_json(sources));
  // Object equality ignores key order but fails on a missing or extra key, which pins the exact
  // field names the asset carries.
  EXPECT_EQ(json[0], (nlohmann::json{{"id", "osm"}, {"label", "OpenStreetMap"}, {"url", "http://127.0.0.1:8123/{z}/{x}/{y}.png"},
                                     {"attribution", "© OpenStreetMap contributors"}, {"tileSize", 256}, {"zoomOffset", 0},
                                     {"maxZoom", 18}}));

  // A value with a path is refused whole, not cut down to its origin: the public defaults return
  // and a line goes to stderr.
  ScopedEnv bad("LUMORA_MAP_TILE_ORIGIN", "http://127.0.0.1:8123/evil");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(map_tile_sources()[0].url, "https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::StartsWith("[gps] LUMORA_MAP_TILE_ORIGIN ignored"));
}

TEST(MapTiles, ContextServesTheTableAndAdmitsItsOrigins) {
  // Set before the build, since the context takes both the tile table and the policy from the
  // sources at that point.
  ScopedEnv set("LUMORA_MAP_TILE_ORIGIN", "http://127.0.0.1:8123");
  auto context = build_app_context(embedded_asset_table());
  ASSERT_TRUE(context) << context.error();
  const auto table = context->assets.decoded("/map/tile_sources.json");
  ASSERT_TRUE(table);
  EXPECT_EQ(nlohmann::json::parse(*table).size(), 5u);
  EXPECT_TRUE(context->assets.find("/index.html"));
  EXPECT_TRUE(context->assets.find("/leaflet/leaflet.js"));
  EXPECT_TRUE(context->assets.find("/leaflet/images/marker-icon.png"));
  // The "; " right after the port shows that the override ends the directive, with no public tile
  // host behind it.
  EXPECT_THAT(context->csp, ::testing::HasSubstr("img-src 'self' data: blob: http://127.0.0.1:8123; "));
}

}  // namespace
}  // namespace lumora
