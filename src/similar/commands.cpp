// The similar-search commands.
#include "core/command_table.hpp"
#include "similar/similar.hpp"

namespace lumora {

void register_similar_commands(CommandTable& t) {
  // Hashing one file blocks: the whole body runs on the blocking pool.
  t.blocking("get_phash", get_phash, Arg<std::string>{"path"});
  // The search waits on its own arena for most of its time, so its task runs on the wait pool.
  t.async_waiting(
      "find_similar_images",
      [](shell::App& app, std::vector<std::string> paths, std::optional<std::uint32_t> threshold) {
        return find_similar_images(app, paths, threshold);
      },
      AppParam{}, Arg<std::vector<std::string>>{"paths"}, Opt<std::uint32_t>{"threshold"});
  t.async("cancel_similar_images", cancel_similar_images);
}

}  // namespace lumora
