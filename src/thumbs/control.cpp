// Generation control: the mode, the pause and resume of all thumbnail work, the backfill pause,
// the warm-up test and the pipeline statistics.
#include "core/path_keys.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

// The match is exact and case-sensitive, so "Idle" gives no value. The numbers are the stored form
// that thumbnail_pipeline_stats turns back into names, so both mappings must change together.
std::optional<std::uint8_t> thumbnail_mode_from_text(std::string_view text) {
  if (text == "idle") return 0;
  if (text == "interactive") return 1;
  if (text == "paused") return 2;
  return std::nullopt;
}

// The text is parsed before anything is stored, so an unknown mode leaves the current one in
// force. Setting "paused" here does less than pause_all_thumbnail_work: urgent jobs and the
// suppress flag are left alone.
std::expected<void, std::string> set_thumbnail_generation_mode(const ThumbnailGenCtl& ctl, const std::string& mode) {
  auto value = thumbnail_mode_from_text(mode);
  if (!value) return std::unexpected("unknown thumbnail mode: " + mode);
  ctl.mode->store(*value);
  return {};
}

// The wake comes last, so a thread it rouses finds the generation, mode and suppress flag already
// changed.
void pause_all_thumbnail_work(const ThumbnailGenCtl& ctl, UrgentThumbRuntime& urgent) {
  ctl.generation->fetch_add(1);
  ctl.mode->store(2);
  urgent.ui_suppress->store(true);
  abandon_all_urgent_jobs(urgent);
  urgent.wake_all();
}

// The flag is cleared before the wake, or a roused thread could still see the suppression. Mode
// and generation are not restored.
void resume_thumbnail_work(UrgentThumbRuntime& urgent) {
  urgent.ui_suppress->store(false);
  urgent.wake_all();
}

bool path_needs_urgent_thumbnail(shell::App& app, std::string_view path, std::uint32_t size) {
  if (thumb_is_cached(app, path, size)) return false;
  if (is_video_path(std::filesystem::path(std::string(path)))) {
    const auto file = video_thumb_cache_path(app, path, size);
    if (read_cache_file_for_source(file, resolve_input_path(existing_or_trimmed(path)))) return false;
  }
  // A recent failure counts as not needing work, which keeps a broken file from being asked for
  // again until the marker ages past the limit. Videos use the marker of the ordinary cache path
  // too.
  return !fail_marker_is_fresh(thumb_cache_path(app, path, size), fail_marker_limit_secs);
}

std::vector<std::string> paths_needing_urgent_thumbnail_warm(shell::App& app, const std::vector<std::string>& paths,
                                                             std::optional<std::uint32_t> size) {
  // Without a size 200 is used; a given size is clamped first.
  const std::uint32_t effective = size ? clamp_thumb_size(*size) : 200;
  std::vector<std::string> out;
  for (const auto& entry : paths) {
    const auto trimmed = existing_or_trimmed(entry);
    if (trimmed.empty()) continue;
    // The trimmed text is returned, not the entry as sent. Order and duplicates are kept.
    if (path_needs_urgent_thumbnail(app, trimmed, effective)) out.emplace_back(trimmed);
  }
  return out;
}

// The values are read one after another, not under one lock, so they may belong to slightly
// different moments.
nlohmann::json thumbnail_pipeline_stats(const ThumbnailGenCtl& ctl, UrgentThumbRuntime& urgent) {
  // Loaded once, so the number, the name and the chunk sleep in one reply agree.
  const std::uint8_t mode = ctl.mode->load();
  const auto lengths = urgent_queue_lengths(urgent);
  const char* name = mode == 0 ? "idle" : mode == 1 ? "interactive" : mode == 2 ? "paused" : "unknown";
  // nlohmann::json keeps object keys sorted by their bytes.
  nlohmann::json out = nlohmann::json::object();
  out["mode"] = mode;
  out["modeName"] = name;
  out["backfillPaused"] = ctl.backfill_paused->load();
  out["backfillLive"] = ctl.backfill_live->load() != 0;
  out["backfillGeneration"] = ctl.generation->load();
  out["urgentQueueCore"] = lengths.core;
  out["urgentQueueBuffer"] = lengths.buffer;
  out["urgentActiveJobs"] = urgent.active_jobs->load();
  out["uiSuppress"] = urgent.ui_suppress->load();
  // Computed from the processor count, not counted from running threads.
  out["urgentConsumerThreads"] = urgent_worker_count_for(logical_processor_count());
  out["chunkSleepMs"] = mode == 2 ? 16 : 0;
  return out;
}

}  // namespace lumora
