// The media commands: video durations and video playback.
#include "core/command_table.hpp"
#include "media/media.hpp"

namespace lumora {

void register_media_commands(CommandTable& t) {
  // Asynchronous for the page; its body waits for an ffmpeg process, so it runs on the blocking pool.
  t.blocking(
      "get_video_duration_secs",
      [](shell::App& app, std::string path) { return get_video_duration_secs(app, path); }, AppParam{},
      Arg<std::string>{"path"});

  // A mirror may be a byte copy of a whole video (another file system), and the probe waits for
  // ffprobe: both run on the blocking pool, so no other command waits for them. Publishing,
  // eviction and revoking still never overlap: they take one lock (playback_sessions.cpp).
  t.blocking(
      "prepare_viewer_video_playback",
      [](shell::App& app, std::string path) { return prepare_viewer_video_playback(app, path); }, AppParam{},
      Arg<std::string>{"path"});
  t.blocking(
      "mirror_video_for_webview_asset",
      [](shell::App& app, std::string path) { return mirror_video_for_webview_asset(app, path); }, AppParam{},
      Arg<std::string>{"path"});
  t.sync("revoke_lumvp_playback_token", revoke_lumvp_playback_token, Arg<std::string>{"token"});
  t.sync("revoke_lumvp_playback_sessions", revoke_lumvp_playback_sessions);
  t.sync(
      "video_diag_probe_path", [](shell::App& app, std::string path) { return video_diag_probe_path(app, path); },
      AppParam{}, Arg<std::string>{"path"});
}

}  // namespace lumora
