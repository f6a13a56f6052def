// The one table of every command: each subsystem declares its own.
#include "batch/batch.hpp"
#include "core/command_table.hpp"
#include "core/diagnostics.hpp"
#include "gps/gps.hpp"
#include "idphoto/idphoto.hpp"
#include "main/startup.hpp"
#include "library/library.hpp"
#include "main/linux_desktop.hpp"
#include "core/settings.hpp"
#include "main/update_check.hpp"
#include "main/window_state.hpp"
#include "media/media.hpp"
#include "metadata/metadata.hpp"
#include "pdf/pdf.hpp"
#include "similar/similar.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_settings_commands(t);
    register_window_state_commands(t);
    register_diagnostics_commands(t);
    register_update_check_commands(t);
    register_linux_desktop_commands(t);
    register_library_commands(t);
    register_favorites_commands(t);
    register_watcher_commands(t);
    register_thumbs_commands(t);
    register_media_commands(t);
    register_pdf_commands(t);
    register_trash_commands(t);
    register_metadata_commands(t);
    register_save_image_commands(t);
    register_file_action_commands(t);
    // The library sorts its timeline by capture dates that only the metadata subsystem reads.
    set_capture_time_reader(read_exif_capture_time);
    // A thumbnail is filed by its file's path alone: once the watcher sees the file change, the
    // thumbnails kept under that path show another picture.
    set_file_change_listener(forget_thumbnails_of);
    register_similar_commands(t);
    register_batch_commands(t);
    register_gps_commands(t);
    register_idphoto_commands(t);
    return t;
  }();
  return table;
}

}  // namespace lumora
