// The single-thumbnail commands' body (get_thumbnail, generate_immediate_thumbnail) and the
// step they share with get_thumbnail_binary's still images.
#include <sched.h>

#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"
#include "shell/shell.hpp"

namespace lumora {

// The cache is asked before the marker, so a thumbnail that exists is served even during a
// cooldown.
UrgentThumbResult request_thumbnail_with_cooldown(shell::App& app, const std::string& path, std::uint32_t size,
                                                  bool buffer) {
  if (auto hit = peek_thumbnail_cache(app, path, size)) return std::move(*hit);
  if (fail_marker_is_fresh(thumb_cache_path(app, path, size), fail_marker_limit_secs))
    return std::unexpected(std::string(thumb_cooldown_text));
  auto urgent = app.state_of<UrgentThumbRuntime>();
  // Blocks the calling thread until the urgent runtime answers; an empty answer becomes an error.
  auto answer = enqueue_urgent_thumb(*urgent, path, size, buffer).wait();
  if (!answer) return std::unexpected(std::string("thumbnail request dropped"));
  return std::move(*answer);
}

// Gives other ready threads a turn before the request is queued, and a second one while the
// generation mode is 1.
UrgentThumbResult single_thumbnail_body(shell::App& app, const std::string& path, std::uint32_t size, bool buffer) {
  sched_yield();
  if (app.state_of<ThumbnailGenCtl>()->mode->load() == 1) sched_yield();
  return request_thumbnail_with_cooldown(app, path, size, buffer);
}

}  // namespace lumora
