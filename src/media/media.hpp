// Media tools: finding and running ffmpeg and ffprobe, video durations, still, HEIC and video frames.
#pragma once

namespace lumora {
class CommandTable;
/// get_video_duration_secs.
void register_media_commands(CommandTable& table);
}  // namespace lumora
