// Inside the Linux desktop commands: the pieces of the compatibility probe.
#pragma once

#include "main/linux_desktop.hpp"

namespace lumora::linux_desktop {

/// What the GTK thread reads of the window's web view.
struct ViewReading {
  std::string backend;
  bool found = false;
  std::string policy = "always";  ///< the hardware acceleration policy: "always", "never" or "on-demand"
  bool media = false, media_source = false, gesture = false;
};

/// Fills the ffmpeg and libheif records: the tool, its version and decoders, and the HEIC read tests. Blocking thread.
void probe_media(shell::App& app, FfmpegStatus& ffmpeg, LibheifStatus& libheif);

/// Fills the GStreamer record from GStreamer's registry. Blocking thread.
void probe_gstreamer(GstStatus& gst);

/// Fills the WebKit record; reads the window's web view on the GTK thread in window mode. Blocking thread.
void probe_webkit(shell::App& app, WebkitStatus& webkit);

/// The window's video policy: "safe-page" without compositing, else "software-gl" where OpenGL
/// is Mesa's software renderer (`shell::opengl_is_software`), else "video-accel". Any thread.
std::string video_policy(bool compositing, bool software_opengl);

}  // namespace lumora::linux_desktop

// The window module's half of the desktop commands (linux_desktop_gtk.cpp).
extern "C" {
/// The window's web view as its settings stand. GTK thread only.
lumora::linux_desktop::ViewReading lumora_desktop_read_web_view();
/// The version of the web engine the module runs with ("2.48.3").
std::string lumora_desktop_webkit_version();
/// Puts the text on the desktop clipboard and hands it to the clipboard manager; false when this
/// desktop has no clipboard. GTK thread only.
bool lumora_desktop_clipboard_text(const std::string& text);
}
