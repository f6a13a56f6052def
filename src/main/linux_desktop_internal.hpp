// Inside the Linux desktop commands: the pieces of the compatibility probe.
#pragma once

#include "main/linux_desktop.hpp"

namespace lumora::linux_desktop {

/// Fills the ffmpeg and libheif records: the tool, its version and decoders, and the HEIC read tests. Blocking thread.
void probe_media(shell::App& app, FfmpegStatus& ffmpeg, LibheifStatus& libheif);

/// Fills the GStreamer record from GStreamer's registry. Blocking thread.
void probe_gstreamer(GstStatus& gst);

/// Fills the WebKit record; reads the window's web view on the GTK thread in window mode. Blocking thread.
void probe_webkit(shell::App& app, WebkitStatus& webkit);

}  // namespace lumora::linux_desktop
