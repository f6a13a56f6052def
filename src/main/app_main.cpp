// Application assembly: managed state, plugins, the setup hook and the command dispatch, then build and run.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/config.hpp"
#include "library/library.hpp"
#include "core/command_table.hpp"
#include "core/settings.hpp"
#include "main/startup.hpp"
#include "media/media.hpp"
#include "shell/system_plugins.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  shell::AssetTable assets;
  std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
};

/// Builds the application context on a thread with an 8 MiB stack and waits for it.
AppContext create_context_on_big_stack(shell::AssetTable assets) {
  ContextJob job{assets};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "lumora-context");
        auto* j = static_cast<ContextJob*>(arg);
        try {
          j->result = build_app_context(j->assets);
        } catch (const std::exception& e) {
          j->result = std::unexpected(std::string(e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "%s\n", job.result.error().c_str());
    fatal("the generated application context failed during its creation");
  }
  return std::move(*job.result);
}

}  // namespace

void app_main(shell::LaunchOptions options) {
  // The table is complete before the first call: a name declared twice stops the start here.
  try {
    (void)command_table();
  } catch (const std::exception& e) {
    fatal(std::string("起動エラー: ") + e.what());
  }

  auto image_list = std::make_shared<ImageList>();
  auto gen_ctl = std::make_shared<ThumbnailGenCtl>(new_thumbnail_gen_ctl());
  auto urgent = new_urgent_thumb_runtime();
  auto urgent_for_setup = urgent;

  // Relative file names mean this start's working folder: made absolute here, before they reach
  // the page or cross to a running instance.
  std::error_code cwd_error;
  const auto cwd = std::filesystem::current_path(cwd_error);
  if (!cwd_error) options.args = absolute_file_arguments(std::move(options.args), cwd.string());
  // The start-up photo's early decode begins once no running instance took the files: a start
  // that hands them over ends at once and would decode for nothing.
  auto cover_options = options;
  shell::Builder builder(std::move(options));
  builder.on_sole_instance([cover_options] { begin_startup_cover(cover_options); });
  builder.on_window_made([](shell::App&, const std::shared_ptr<shell::Window>& window) { attach_startup_cover(window); });
  builder.on_second_instance([](shell::App& app, std::vector<std::string> args, std::string cwd) {
    emit_open_files(app, std::move(args), cwd);
  });
  // The shell plugin starts only the sidecars of its scope, found where the media tools look first.
  builder.plugin(shell::shell_plugin(
      {shell::desktop_opener_system().open_uri, [](const std::string& name) { return find_sidecar_program(name); }}));
  builder.manage<ImageList>(image_list);
  builder.manage<SettingsCache>(std::make_shared<SettingsCache>());
  builder.manage<ThumbnailGenCtl>(gen_ctl);
  builder.manage<UrgentThumbRuntime>(urgent);
  builder.setup([urgent_for_setup](shell::App& app) { return setup_app(app, urgent_for_setup); });
  builder.invoke_handler([](shell::App& app, shell::Call& call) { return command_table().dispatch(app, call); });
  register_lumvp_scheme(builder);
  register_picture_scheme(builder);

  auto context = create_context_on_big_stack(embedded_asset_table());
  if (auto ran = builder.run(std::move(context)); !ran) fatal("起動エラー: " + ran.error());
}

}  // namespace lumora
