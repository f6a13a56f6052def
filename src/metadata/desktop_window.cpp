// The file actions that need the window (the app chooser, the print dialog, the clipboard), whose
// GTK half is in the window module, and the wallpaper through GSettings.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <vips/vips8>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "imaging/imaging.hpp"
#include "metadata/desktop_internal.hpp"
#include "metadata/metadata.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// Carries out desktop actions on a picture file: clipboard, opening, printing and wallpaper. The
// first three test window_mode() and then look up their GTK function by name, passing a failed
// lookup back as the error; opening has a browser-mode route of its own. Printing first decodes
// the file here into a cairo surface, which the window function receives through a shared pointer.
// The wallpaper needs no window: it checks the picture, the settings schema and the backend before
// writing, then reads the values back.
std::expected<std::shared_ptr<PrintPicture>, std::string> decode_for_print(const std::string& path) {
  ensure_vips_started();
  try {
    // The picture is fitted into a square of kPrintSide and only ever shrunk: 8192 x 4096 becomes
    // 4096 x 2048, while a small picture keeps its size. The thumbnail call also applies the EXIF
    // rotation.
    VImage image = VImage::thumbnail(path.c_str(), kPrintSide,
                                     VImage::option()->set("height", kPrintSide)->set("size", VIPS_SIZE_DOWN));
    // The added band makes each pixel four bytes, which the copy loop relies on. copy_memory runs
    // the lazy pipeline and leaves the pixels in one block, so decoding errors surface here,
    // inside the try.
    image = to_rgb8(image).bandjoin_const({255}).copy_memory();
    const int w = image.width(), h = image.height();
    auto picture = std::make_shared<PrintPicture>();
    picture->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // cairo reports failure through the status of a non-null error surface, so a null test would
    // not notice it. PrintPicture's destructor releases that surface too.
    if (cairo_surface_status(picture->surface) != CAIRO_STATUS_SUCCESS)
      return std::unexpected(std::string("印刷用の画像のメモリを確保できませんでした"));
    const auto* src = static_cast<const unsigned char*>(image.data());
    unsigned char* dst = cairo_image_surface_get_data(picture->surface);
    // Cairo decides the row length, so destination rows advance by its stride and source rows by w
    // * 4.
    const int stride = cairo_image_surface_get_stride(picture->surface);
    cairo_surface_flush(picture->surface);
    for (int y = 0; y < h; ++y) {
      const unsigned char* s = src + static_cast<std::size_t>(y) * w * 4;
      auto* d = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * stride);
      // ARGB32 is a native-endian 32-bit word with alpha on top: 30, 144, 255 becomes 0xFF1E90FF.
      // With alpha fixed at 255, premultiplied and plain colours are equal, so no scaling is
      // needed.
      for (int x = 0; x < w; ++x, s += 4) d[x] = 0xFF000000u | (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
    }
    // The pixels were written behind cairo's back, and this call tells it to drop anything it
    // cached about them.
    cairo_surface_mark_dirty(picture->surface);
    return picture;
  } catch (const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return std::unexpected(text);
  }
}

}  // namespace

std::expected<void, std::string> put_file_on_clipboard(shell::App& app, const std::string& canonical_path) {
  if (!app.window_mode())
    return std::unexpected(std::string("ブラウザーモードにはデスクトップのクリップボードがありません (Lumora のウィンドウで使ってください)"));
  // The text must equal the extern "C" name, while decltype supplies the signature used for the
  // call.
  auto put = shell::window_function<decltype(lumora_desktop_put_file_on_clipboard)>("lumora_desktop_put_file_on_clipboard");
  if (!put) return std::unexpected(put.error());
  return (*put)(app, canonical_path);
}

std::expected<void, std::string> open_with_default(shell::App& app, std::string_view path) {
  if (!app.window_mode()) return offer_type_applications(app, path);
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  if (!fs::exists(fs::path(std::string(path)), ec))
    return std::unexpected(fmt::format("パスが存在しません: {}", path));
  auto choose = shell::window_function<decltype(lumora_desktop_open_with_chooser)>("lumora_desktop_open_with_chooser");
  if (!choose) return std::unexpected(choose.error());
  return (*choose)(app, std::string(path));
}

std::expected<void, std::string> print_image(shell::App& app, std::string_view path) {
  // Decoding comes before the mode test, so an unreadable picture gives its own error in browser
  // mode as well.
  auto picture = decode_for_print(std::string(path));
  if (!picture) return std::unexpected(picture.error());
  if (!app.window_mode())
    return std::unexpected(std::string("印刷には Lumora のウィンドウが必要です (ブラウザーモードでは印刷できません)"));
  const std::string name = fs::path(std::string(path)).filename().string();
  auto print = shell::window_function<decltype(lumora_desktop_print)>("lumora_desktop_print");
  if (!print) return std::unexpected(print.error());
  return (*print)(app, std::move(*picture), name);
}

// ---------------------------------------------------------------------------------------------
// The wallpaper

std::expected<void, std::string> set_wallpaper(std::string_view path) {
  constexpr const char* schema_id = "org.gnome.desktop.background";
  std::error_code ec;
  // file_uri returns "" for a relative path, so the path is made absolute first. Normalising
  // removes "." and ".." by text alone and does not resolve symbolic links.
  const fs::path absolute = fs::absolute(fs::path(std::string(path)), ec).lexically_normal();
  // Only a picture the desktop can show is offered to it.
  ensure_vips_started();
  try {
    // Opening reads the header, enough to reject a file libvips has no loader for; the pixels are
    // not decoded.
    VImage::new_from_file(absolute.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)).width();
  } catch (const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return std::unexpected(fmt::format("壁紙にできない画像です: {}", text));
  }
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // g_settings_new aborts the process when a schema is not installed, so it is looked up first.
  // TRUE extends the search to parent sources.
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr;
  if (schema == nullptr)
    return std::unexpected(fmt::format("壁紙を設定できません: GSettings スキーマ {} がありません", schema_id));
  // Writing a key the schema lacks is a fatal error in GSettings, so the dark variant is used only
  // where it exists.
  const bool has_dark = g_settings_schema_has_key(schema, "picture-uri-dark");
  g_settings_schema_unref(schema);

  GSettingsBackend* backend = g_settings_backend_get_default();
  // The type name is copied into a string before the backend reference is released. The memory
  // backend would accept the write and lose it when the process ends, and the null backend stores
  // nothing, so both are refused.
  const std::string backend_type = backend ? G_OBJECT_TYPE_NAME(backend) : "";
  if (backend) g_object_unref(backend);
  if (backend_type.empty() || backend_type == "GMemorySettingsBackend" || backend_type == "GNullSettingsBackend")
    return std::unexpected(
        "壁紙を設定できません: 設定を保存する GSettings のバックエンドがありません (dconf が必要です)");

  const std::string uri = file_uri(absolute.string());
  GSettings* settings = g_settings_new(schema_id);
  std::vector<const char*> keys = {"picture-uri"};
  if (has_dark) keys.push_back("picture-uri-dark");
  // Every key is tested before the first write, so one locked key leaves the wallpaper as it was.
  for (const char* key : keys) {
    if (!g_settings_is_writable(settings, key)) {
      g_object_unref(settings);
      return std::unexpected(fmt::format("壁紙を設定できません: {} は書き込めません", key));
    }
  }
  // Both keys change together or not at all.
  g_settings_delay(settings);
  bool written = true;
  // The setter stands before the &&, so the second key is still attempted after the first has
  // failed.
  for (const char* key : keys) written = g_settings_set_string(settings, key, uri.c_str()) && written;
  if (!written) {
    g_settings_revert(settings);
    g_object_unref(settings);
    return std::unexpected(std::string("壁紙を設定できません: 設定の書き込みに失敗しました"));
  }
  g_settings_apply(settings);
  // Writes are asynchronous; this blocks until the backend has taken them.
  g_settings_sync();
  bool kept = true;
  for (const char* key : keys) {
    gchar* value = g_settings_get_string(settings, key);
    // Success is reported only if each key now reads back as the URI that was written.
    kept = kept && value != nullptr && uri == value;
    g_free(value);
  }
  g_object_unref(settings);
  if (!kept) return std::unexpected(std::string("壁紙を設定できません: 設定が保存されませんでした"));
  return {};
}

}  // namespace lumora
