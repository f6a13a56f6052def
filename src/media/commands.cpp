// The media-tool commands.
#include "core/command_table.hpp"
#include "media/media.hpp"

namespace lumora {

void register_media_commands(CommandTable& t) {
  // Asynchronous for the page; its body waits for an ffmpeg process, so it runs on the blocking pool.
  t.blocking(
      "get_video_duration_secs",
      [](shell::App& app, std::string path) { return get_video_duration_secs(app, path); }, AppParam{},
      Arg<std::string>{"path"});
}

}  // namespace lumora
