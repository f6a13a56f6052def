// The thumbnail pipeline's commands: names, argument keys, kinds and replies.
#include "core/command_table.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {
namespace {

// Success with an empty body, for handlers whose work function hands back nothing to report.
Result<void> done() { return {}; }

// The handlers dereference the result untested, so the state must be registered with the app
// before a command runs. The temporary pointer lives to the end of the calling expression, which
// keeps the state alive through the call it is passed to.
std::shared_ptr<ThumbnailGenCtl> gen_ctl(shell::App& app) { return app.state_of<ThumbnailGenCtl>(); }
std::shared_ptr<UrgentThumbRuntime> urgent_of(shell::App& app) { return app.state_of<UrgentThumbRuntime>(); }

// A missing thumbnail becomes JSON null inside a successful result, so the caller can tell a miss
// from a failed command.
Result<OrderedJson> reply_or_null(std::optional<ThumbnailReply> reply) {
  if (!reply) return OrderedJson(nullptr);
  return OrderedJson(std::move(*reply));
}

}  // namespace

// Each entry ties a command name to a handler and to the keys its arguments are read from, in the
// order of the handler's parameters. A key and its parameter must therefore move together, and the
// names and keys are what callers send.
void register_thumbs_commands(CommandTable& t) {
  register_thumb_cache_commands(t);

  // The requests that can wait for a generation (the key's lock, an urgent worker, ffmpeg) run
  // on the wait pool; the disk-cache probe and the other short tasks keep the shared runtime.

  t.async_waiting(
      "get_thumbnail_binary",
      [](shell::App& app, std::string path, std::uint32_t size, std::optional<bool> bypass) -> Result<ThumbnailReply> {
        // The flag goes on as an optional, so an absent one stays distinct from false here, unlike
        // in the disk-cache command below.
        return get_thumbnail_binary(app, path, size, bypass);
      },
      AppParam{}, Arg<std::string>{"path"}, Arg<std::uint32_t>{"size"}, Opt<bool>{"viewerBypassVideoPosterCache"});
  t.async(
      "get_thumbnail_binary_disk_cache_only",
      [](shell::App& app, std::string path, std::uint32_t size, std::optional<bool> bypass) {
        // An absent flag counts as false. The identity key is derived from the same path text that
        // is looked up.
        return reply_or_null(read_thumb_disk_cache(app, path, size, thumb_identity_key(path), bypass.value_or(false)));
      },
      AppParam{}, Arg<std::string>{"path"}, Arg<std::uint32_t>{"size"}, Opt<bool>{"viewerBypassVideoPosterCache"});
  t.async_waiting(
      "get_thumbnail",
      [](shell::App& app, std::string path, std::uint32_t size) -> Result<std::string> {
        return single_thumbnail_body(app, path, size, /*buffer=*/true);
      },
      AppParam{}, Arg<std::string>{"path"}, Arg<std::uint32_t>{"size"});
  t.async_waiting(
      "generate_immediate_thumbnail",
      [](shell::App& app, std::string path, std::uint32_t size, std::optional<std::uint8_t> priority) -> Result<std::string> {
        // Only an explicit 0 turns the buffer flag off: priority 0 gives false, while 1, 7 or no
        // priority at all give true.
        return single_thumbnail_body(app, path, size, /*buffer=*/priority != std::optional<std::uint8_t>(0));
      },
      AppParam{}, Arg<std::string>{"path"}, Arg<std::uint32_t>{"size"}, Opt<std::uint8_t>{"priority"});
  t.async(
      "request_thumbnails_urgent",
      [](shell::App& app, std::vector<std::string> paths, std::optional<std::uint32_t> size) {
        // The reply is plain success once the call returns and says nothing about how single paths
        // fared.
        request_thumbnails_urgent(app, paths, size);
        return done();
      },
      AppParam{}, Arg<std::vector<std::string>>{"paths"}, Opt<std::uint32_t>{"size"});
  t.sync(
      "peek_thumbnail_cache",
      [](shell::App& app, std::string path, std::uint32_t size) -> Result<OrderedJson> {
        // Null means that the peek found nothing; it is not an error.
        auto text = peek_thumbnail_cache(app, path, size);
        return text ? OrderedJson(std::move(*text)) : OrderedJson(nullptr);
      },
      AppParam{}, Arg<std::string>{"path"}, Arg<std::uint32_t>{"size"});
  t.sync(
      "cancel_pending_thumbnail",
      [](shell::App& app, std::string path, std::uint32_t size) {
        // Succeeds whether or not anything was pending for this path and size.
        cancel_pending_thumbnail(*urgent_of(app), path, size);
        return done();
      },
      AppParam{}, Arg<std::string>{"path"}, Arg<std::uint32_t>{"size"});
  t.sync(
      "paths_needing_urgent_thumbnail_warm",
      [](shell::App& app, std::vector<std::string> paths, std::optional<std::uint32_t> size) -> Result<std::vector<std::string>> {
        return paths_needing_urgent_thumbnail_warm(app, paths, size);
      },
      AppParam{}, Arg<std::vector<std::string>>{"paths"}, Opt<std::uint32_t>{"size"});
  t.sync(
      "pause_all_thumbnail_work",
      [](shell::App& app) {
        // Needs both states, since the pause changes the mode and generation as well as the urgent
        // queue. The backfill flag keeps its value.
        pause_all_thumbnail_work(*gen_ctl(app), *urgent_of(app));
        return done();
      },
      AppParam{});
  t.sync(
      "resume_thumbnail_work",
      [](shell::App& app) {
        // Only the urgent side is handed over, so the paused mode stays stored until
        // set_thumbnail_generation_mode changes it.
        resume_thumbnail_work(*urgent_of(app));
        return done();
      },
      AppParam{});
  t.sync(
      "pause_backfill",
      [](shell::App& app) {
        // Raises the flag alone; the generation number stays as it was, unlike in
        // interrupt_background_thumbnail_work.
        gen_ctl(app)->backfill_paused->store(true);
        return done();
      },
      AppParam{});
  t.sync(
      "resume_backfill",
      [](shell::App& app) {
        gen_ctl(app)->backfill_paused->store(false);
        return done();
      },
      AppParam{});
  t.sync(
      "interrupt_background_thumbnail_work",
      [](shell::App& app) {
        // Moves the generation on by one, so a number read before no longer equals the current
        // one. Mode and pause flags stay untouched.
        gen_ctl(app)->generation->fetch_add(1);
        return done();
      },
      AppParam{});
  // An unknown mode text comes back to the caller as this command's error.
  t.sync(
      "set_thumbnail_generation_mode",
      [](shell::App& app, std::string mode) { return set_thumbnail_generation_mode(*gen_ctl(app), mode); },
      AppParam{}, Arg<std::string>{"mode"});
  t.sync(
      "get_thumbnail_pipeline_stats",
      [](shell::App& app) -> Result<OrderedJson> { return OrderedJson(thumbnail_pipeline_stats(*gen_ctl(app), *urgent_of(app))); },
      AppParam{});
  t.async(
      "generate_all_thumbnails",
      [](shell::App& app, std::optional<std::uint32_t> size, std::optional<std::string> caller) {
        generate_all_thumbnails(app, size, std::move(caller));
        return done();
      },
      AppParam{}, Opt<std::uint32_t>{"size"}, Opt<std::string>{"caller"});
  t.async(
      "resume_timeline_backfill",
      [](shell::App& app, std::optional<std::uint32_t> size, std::optional<std::string> caller) {
        resume_timeline_backfill(app, size, std::move(caller));
        return done();
      },
      AppParam{}, Opt<std::uint32_t>{"size"}, Opt<std::string>{"caller"});
}

}  // namespace lumora
