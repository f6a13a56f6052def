// The ID photo maker's command.
#include "core/command_table.hpp"
#include "idphoto/idphoto.hpp"

namespace lumora {

void register_idphoto_commands(CommandTable& t) {
  // One short write: it runs on the dispatch thread, so the lines of one page keep their order.
  t.sync("id_photo_log", id_photo_log, Arg<std::string>{"level"}, Arg<std::string>{"line"});
}

}  // namespace lumora
