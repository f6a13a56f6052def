// The metadata commands: EXIF reading, image detail and EXIF editing.
#include "core/command_table.hpp"
#include "metadata/metadata.hpp"

namespace lumora {

// Binds the command names to the metadata functions, each with the argument names its caller must
// supply. The lambdas own their path strings for the length of the call and add no checks, so
// results and errors come straight from the functions called.
void register_metadata_commands(CommandTable& t) {
  t.sync("get_exif_all", [](std::string path) { return get_exif_all(path); }, Arg<std::string>{"path"});
  t.sync(
      "get_exif_orientation", [](std::string path) -> Result<std::uint8_t> { return get_exif_orientation(path); },
      Arg<std::string>{"path"});
  t.sync("get_image_detail", [](std::string path) { return get_image_detail(path); }, Arg<std::string>{"path"});
  t.sync("strip_exif", [](std::string path) { return strip_exif(path); }, Arg<std::string>{"path"});
  // The descriptors follow the lambda's parameter order; as all three are strings, a swapped pair
  // would still compile.
  t.sync(
      "edit_exif_field",
      [](std::string path, std::string field, std::string value) { return edit_exif_field(path, field, value); },
      Arg<std::string>{"path"}, Arg<std::string>{"field"}, Arg<std::string>{"value"});
  t.sync("strip_gps", [](std::string path) { return strip_gps(path); }, Arg<std::string>{"path"});
}

}  // namespace lumora
