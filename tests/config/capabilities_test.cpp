// The access-control tables: which plugin commands the window "main" may call, and the opener's URL scope.
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace lumora {
namespace {

// A command is granted only when its exact key, the window label and the page's local origin all
// match. Since denied is empty, every refusal below comes from a missing grant, not from a deny
// entry overruling one.
TEST(AccessControl, GrantsTheTableToTheMainWindowOnly) {
  auto acl = build_access_control();
  // The count is pinned so that a grant added or dropped anywhere in the table fails here, even if
  // no row below asks about it.
  EXPECT_EQ(acl.allowed.size(), 102u);  // the table's 101 and "plugin:dialog|list_dir" of the page's own dialog
  EXPECT_TRUE(acl.denied.empty());
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|set_fullscreen", "main", true, true},
      {"plugin:window|is_fullscreen", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|list_dir", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:window|set_fullscreen", "other", true, false},
      {"plugin:window|set_fullscreen", "main", false, false},  // a remote page is granted nothing
      {"plugin:window|set_fullscreen ", "main", true, false},
      {"plugin:Window|set_fullscreen", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(acl.allows(c.key, c.window, c.local), c.allowed);
  }
}

// The sidecar list is reached in two steps: the grant for spawn holds a scope_id, and that id
// looks up the entries in command_scopes.
TEST(AccessControl, SpawnCarriesTheFourSidecars) {
  auto acl = build_access_control();
  // at() throws on an absent key, so a lost grant fails the test here.
  auto spawn = acl.allowed.at("plugin:shell|spawn");
  // Must stop the test when empty, because the next line dereferences the id.
  ASSERT_TRUE(spawn.scope_id);
  const auto& scope = acl.command_scopes.at(*spawn.scope_id);
  std::vector<std::string> names;
  for (const auto& entry : scope) {
    EXPECT_TRUE(entry.sidecar);
    names.push_back(entry.name);
  }
  // The vector comparison fixes the order as well as the four names.
  EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "ffprobe", "ffmpeg-rpm-bundle", "ffprobe-rpm-bundle"}));
  // The shell's open is granted too, but carries no scope of its own.
  EXPECT_FALSE(acl.allowed.at("plugin:shell|open").scope_id);
}

TEST(AccessControl, OpenerOpensOnlyWebMailAndPhoneAddresses) {
  auto acl = build_access_control();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/releases/tag/v1.5.0", true},
      {"http://example.org", true},
      {"mailto:someone@example.org", true},
      {"tel:+81312345678", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.org", false},
      {" https://example.org", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_url_allowed(acl, c.url), c.allowed);
  }
}

TEST(AppContext, PackageAndWindowValues) {
  auto context = build_app_context(embedded_asset_table());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->package.product_name, "Lumora");
  EXPECT_EQ(context->package.version, "1.4.0");
  EXPECT_EQ(context->package.version_minor, 4);
  EXPECT_EQ(context->package.identifier, "com.user.lumora");
  // The size is asserted first because windows[0] is read next.
  ASSERT_EQ(context->windows.size(), 1u);
  const auto& main = context->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Lumora");
  EXPECT_EQ(main.width, 900);
  EXPECT_EQ(main.height, 680);
  EXPECT_EQ(main.min_width, 480);
  EXPECT_EQ(main.min_height, 400);
  EXPECT_FALSE(main.devtools);
  EXPECT_FALSE(main.zoom_hotkeys_enabled);
  EXPECT_FALSE(main.incognito);
  EXPECT_EQ(context->asset_scope_allow, std::vector<std::string>{"**"});
  // Steps of four bytes visit offsets 3, 7, 11 and so on: the last byte of each group must be
  // 0xff.
  for (std::size_t i = 0; i < context->window_icon.size(); i += 4) EXPECT_EQ(context->window_icon[i + 3], 0xff);
}

}  // namespace
}  // namespace lumora
