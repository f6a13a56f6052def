// The "shell" plugin: open (an address of the opener's scope, with its default handler) and
// spawn (one of the configured sidecar programs). A program is started from an argument vector,
// never through a shell string; what may be spawned comes from the command's scope in the
// configuration's access-control tables.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shell/system_plugins.hpp"

extern char** environ;

namespace lumora::shell {
namespace {

constexpr const char* kSpawnKey = "plugin:shell|spawn";

/// The sidecar entries of spawn's command scope; none when the configuration grants no scope.
const std::vector<SidecarEntry>* spawn_scope(const AccessControl& acl) {
  auto grant = acl.allowed.find(kSpawnKey);
  if (grant == acl.allowed.end() || !grant->second.scope_id) return nullptr;
  auto scope = acl.command_scopes.find(*grant->second.scope_id);
  return scope == acl.command_scopes.end() ? nullptr : &scope->second;
}

bool sidecar_allowed(const AccessControl& acl, const std::string& program, bool sidecar) {
  const auto* entries = spawn_scope(acl);
  if (!entries || !sidecar) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [&](const SidecarEntry& e) { return e.sidecar && e.name == program; });
}

/// Starts `program` with `args` (standard input, output and error on /dev/null); its pid.
std::expected<int, std::string> start_detached(App& app, const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(fmt::format("cannot start {}: {}", program.string(), std::strerror(failed)));
  // Reaped when it ends, so no finished child is left behind.
  app.spawn_waiting([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return pid;
}

}  // namespace

Plugin shell_plugin(ShellSystem system) {
  Plugin plugin{"shell", {}, {}};
  plugin.commands["open"] = scoped_open_command(
      "open", "path", "Not allowed to open {}: it is outside the configured open scope", system.open_uri);
  plugin.commands["spawn"] = [find = system.find_sidecar](App& app, Call& call) {
    auto program_it = call.args.find("program");
    if (program_it == call.args.end() || !program_it->is_string())
      return call.reply->err("spawn needs a text `program`");
    const auto program = program_it->get<std::string>();
    std::vector<std::string> args;
    if (auto it = call.args.find("args"); it != call.args.end() && !it->is_null()) {
      if (!it->is_array()) return call.reply->err("spawn: `args` must be a list of texts");
      for (const auto& arg : *it) {
        if (!arg.is_string()) return call.reply->err("spawn: `args` must be a list of texts");
        args.push_back(arg.get<std::string>());
      }
    }
    bool sidecar = false;
    if (auto options = call.args.find("options"); options != call.args.end() && options->is_object()) {
      auto flag = options->find("sidecar");
      sidecar = flag != options->end() && flag->is_boolean() && flag->get<bool>();
    }
    if (!sidecar_allowed(app.context().acl, program, sidecar))
      return call.reply->err("program not allowed on the configured shell scope: " + program);
    if (!find) return call.reply->err(fmt::format("sidecar {} not found", program));
    auto path = find(program);
    if (!path) return call.reply->err(path.error());
    auto started = start_detached(app, *path, args);
    if (!started) return call.reply->err(started.error());
    call.reply->ok(*started);
  };
  return plugin;
}

}  // namespace lumora::shell
