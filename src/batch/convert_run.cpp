// run_batch_v2: the settings, the batch's own arena on the blocking pool, the trace of the run,
// the thumbnails of the output and the image-list event.
#include <oneapi/tbb/task_arena.h>

#include <future>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "batch/convert.hpp"
#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "core/settings.hpp"
#include "library/library.hpp"
#include "shell/shell.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {

namespace {

/// The largest arena this oneTBB builds; it crashes on larger slot counts instead of refusing.
constexpr std::uint64_t kMaxPoolThreads = 65535;

ConvertResult<std::unique_ptr<tbb::task_arena>> build_pool(std::uint64_t threads) {
  const std::uint64_t wanted = std::max<std::uint64_t>(threads, 1);
  if (wanted > kMaxPoolThreads)
    return std::unexpected(
        fmt::format("thread pool build failed: {} threads requested, at most {}", wanted, kMaxPoolThreads));
  try {
    auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(wanted));
    arena->initialize();
    return arena;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("thread pool build failed: {}", e.what()));
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const BatchResult& result) {
  out = nlohmann::ordered_json::object();
  out["total"] = result.total;
  out["success"] = result.success;
  out["failed"] = result.failed;
  out["skipped"] = result.skipped;
}

ConvertResult<BatchResult> run_batch_v2(shell::App& app, const std::string& input, const std::string& output) {
  write_convert_trace(app, "run_batch_v2 reached");
  const AppSettings settings = load_settings(app);
  const ConvertOptions options{settings.format, std::nullopt, std::nullopt, settings.quality};
  write_convert_trace(app, fmt::format("run_batch_v2 input={} output={} settings.format={} opt.format={} quality={} "
                                       "threads={}",
                                       input, output, settings.format, options.format, settings.quality,
                                       settings.threads));
  if (auto log = convert_trace_log_path(app))
    write_convert_trace(app, fmt::format("convert_trace_log_file={}", path_lossy_text(*log)));

  auto pool = build_pool(settings.threads);
  if (!pool) return std::unexpected(pool.error());

  // The batch blocks for its whole length: it runs on the blocking pool, inside its own arena.
  using Outcome = std::expected<ConvertResult<BatchResult>, std::string>;
  auto done = std::make_shared<std::promise<Outcome>>();
  auto future = done->get_future();
  std::shared_ptr<tbb::task_arena> arena = std::move(*pool);
  app.spawn_blocking([app, arena, done, input, output, options]() mutable {
    try {
      ConvertResult<BatchResult> result;
      arena->execute([&] { result = batch_convert_folder(app, input, output, options, app); });
      done->set_value(Outcome(std::move(result)));
    } catch (const std::exception& e) {
      done->set_value(std::unexpected(std::string(e.what())));
    } catch (...) {
      done->set_value(std::unexpected(std::string("the conversion task ended abnormally")));
    }
  });
  Outcome outcome = future.get();
  release_idle_pixel_buffers();
  if (!outcome) return std::unexpected(outcome.error());
  ConvertResult<BatchResult>& result = *outcome;
  if (!result) {
    write_convert_trace(app, "run_batch_v2 error=" + result.error());
    return std::unexpected(result.error());
  }
  write_convert_trace(app, fmt::format("run_batch_v2 done total={} success={} failed={} skipped={}", result->total,
                                       result->success, result->failed, result->skipped));
  // The output's key keeps its backslashes: on Linux they are file-name characters.
  clear_thumb_cache_for(app, output, 200);
  emit_images_updated(app, ImagesUpdatedPayload{});
  return *result;
}

void register_convert_commands(CommandTable& t) {
  // The body waits for the batch on the blocking pool, so its task runs on the wait pool.
  t.async_waiting("run_batch_v2", run_batch_v2, AppParam{}, Arg<std::string>{"input"}, Arg<std::string>{"output"});
}

}  // namespace lumora
