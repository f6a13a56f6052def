// The application configuration: package data, the window "main", security and the default window icon.
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "config/config.hpp"

namespace lumora {
namespace {

constexpr const char* product_name = "Lumora";
constexpr const char* version_text = "1.4.0";
constexpr const char* dev_url_text = "http://localhost:1420/";

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = product_name;
  w.width = 900;
  w.height = 680;
  w.min_width = 480;
  w.min_height = 400;
  w.center = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.fullscreen = false;
  w.focus = w.focusable = true;
  w.transparent = false;
  w.maximized = false;
  w.visible = true;
  w.decorations = true;
  w.shadow = true;
  w.drag_drop_enabled = true;
  w.incognito = false;  // the page's stored preferences depend on persistent storage
  w.zoom_hotkeys_enabled = false;
  w.devtools = false;
  w.use_https_scheme = false;
  return w;
}

/// A blue disc on a dark slate square, every pixel opaque.
std::array<std::uint8_t, 1024> window_icon() {
  std::array<std::uint8_t, 1024> rgba{};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      double dx = x + 0.5 - 8.0, dy = y + 0.5 - 8.0;
      bool disc = std::sqrt(dx * dx + dy * dy) <= 5.5;
      auto* p = &rgba[static_cast<std::size_t>((y * 16 + x) * 4)];
      p[0] = disc ? 0x3b : 0x1e;
      p[1] = disc ? 0x82 : 0x29;
      p[2] = disc ? 0xf6 : 0x3b;
      p[3] = 0xff;
    }
  }
  return rgba;
}

/// Parses "MAJOR.MINOR.PATCH" with no pre-release or build part.
std::expected<std::array<int, 3>, std::string> parse_version(const std::string& text) {
  static const std::regex pattern(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::unexpected(fmt::format("invalid version: {}", text));
  return std::array<int, 3>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

}  // namespace

std::string page_security_policy(const shell::AssetTable& assets, std::string_view img_sources) {
  // Scripts come only from the program's own files: its origin, and the hash of each embedded
  // script. No inline script and no eval; WebAssembly may compile (the segmentation and face
  // models run in it). Inline styles stay allowed: screens are drawn as markup with style
  // attributes, and a style cannot run code.
  std::string scripts = "'self'";
  for (std::string_view hash : assets.script_hashes) {
    scripts += ' ';
    scripts += hash;
  }
  scripts += " 'wasm-unsafe-eval'";
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:{}; "
      "media-src 'self' blob:; font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      scripts, img_sources);
}

std::expected<AppContext, std::string> build_app_context(shell::AssetTable assets) {
  AppContext context;
  auto version = parse_version(version_text);
  if (!version) return std::unexpected(version.error());
  if (!std::string_view(dev_url_text).starts_with("http://"))
    return std::unexpected(fmt::format("invalid development URL: {}", dev_url_text));
  context.package = shell::PackageInfo{product_name,
                                       version_text,
                                       (*version)[0],
                                       (*version)[1],
                                       (*version)[2],
                                       "com.user.lumora",
                                       "Fast image viewer and optimizer",
                                       "you",
                                       "lumora-app"};
  context.windows.push_back(main_window());
  context.acl = build_access_control();
  const auto tiles = map_tile_sources();
  context.assets = with_map_tile_asset(assets, tiles);
  context.window_icon = window_icon();
  context.dev_url = dev_url_text;
  // The page may load any local file through the file-asset URL.
  context.asset_scope_allow = {"**"};
  context.csp = page_security_policy(context.assets, map_tile_img_sources(tiles));
  return context;
}

}  // namespace lumora
