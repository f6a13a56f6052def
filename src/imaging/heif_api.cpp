// libheif opened at its first use (core/shared_library).
#include "core/shared_library.hpp"
#include "imaging/imaging.hpp"

namespace lumora {

// Builds one table of libheif function pointers on the first call and gives that same table to
// later callers, who must look at its error text before calling through a pointer.
const HeifApi& heif_api() {
  static const HeifApi once = [] {
    // Kept for the process's life, like the library libvips's module opens.
    static SharedLibrary library(LUMORA_LIBHEIF_SONAME);
    HeifApi api;
    library.take(api.get_version, "heif_get_version");
    library.take(api.context_alloc, "heif_context_alloc");
    library.take(api.context_free, "heif_context_free");
    library.take(api.context_read_from_file, "heif_context_read_from_file");
    library.take(api.context_get_primary_image_handle, "heif_context_get_primary_image_handle");
    library.take(api.image_handle_release, "heif_image_handle_release");
    library.take(api.image_handle_get_list_of_metadata_block_IDs, "heif_image_handle_get_list_of_metadata_block_IDs");
    library.take(api.image_handle_get_metadata_size, "heif_image_handle_get_metadata_size");
    library.take(api.image_handle_get_metadata, "heif_image_handle_get_metadata");
    library.take(api.image_handle_get_metadata_content_type, "heif_image_handle_get_metadata_content_type");
    // Checked once, after the last take. A failure returns a fresh record, so pointers already
    // taken are dropped and no caller meets a half-filled table.
    if (!library.ok()) return HeifApi{.error = library.error()};
    return api;
  }();
  return once;
}

}  // namespace lumora
