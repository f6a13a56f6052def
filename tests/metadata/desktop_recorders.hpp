// Recording stand-ins for the desktop's handlers: desktop entries in a private profile whose
// program writes down the arguments it got, set as the defaults of mail, folders, images and web
// pages. Shared by the file-action tests of browser mode and of the window.
#pragma once

#include <sys/stat.h>

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/lumora_process.hpp"
#include "support/test_files.hpp"

namespace lumora::test {

namespace fs = std::filesystem;

/// The file:// URI of an absolute path.
inline std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

/// A folder as its handler got it: GIO hands a local file:// address over as the path.
inline std::vector<std::string> as_paths(std::vector<std::string> args) {
  for (auto& arg : args) {
    if (!arg.starts_with("file://")) continue;
    gchar* path = g_filename_from_uri(arg.c_str(), nullptr, nullptr);
    if (path) arg = path;
    g_free(path);
  }
  return args;
}

/// The profile's desktop: one recording entry per kind of handler ("mail", "dir", "image",
/// "web"), set as the default; each run leaves a file "{kind}.{pid}" in `records`.
inline void install_recording_desktop(const TempHome& home, const fs::path& records) {
  const fs::path recorder = home.root / "recorder.sh";
  // Each argument is written followed by a NUL, so blanks and quotes inside one stay visible.
  write_bytes(recorder,
              "#!/bin/sh\nkind=$1; shift\nout=\"" + records.string() +
                  "/$kind.$$\"\nprintf '%s\\0' \"$@\" > \"$out.part\" && mv \"$out.part\" \"$out\"\n");
  ::chmod(recorder.c_str(), 0755);
  const std::pair<const char*, const char*> handlers[] = {
      {"mail", "x-scheme-handler/mailto"}, {"dir", "inode/directory"},
      {"image", "image/jpeg;image/png"},   {"web", "x-scheme-handler/https"}};
  std::string defaults = "[Default Applications]\n";
  for (const auto& [kind, types] : handlers) {
    const std::string code = kind == std::string("image") ? "%f" : "%u";
    write_bytes(home.data / "applications" / (std::string("rec-") + kind + ".desktop"),
                std::string("[Desktop Entry]\nType=Application\nName=Recorder ") + kind + "\nExec=" + recorder.string() +
                    " " + kind + " " + code + "\nMimeType=" + types + ";\nNoDisplay=true\n");
    std::string list = types;
    for (std::size_t at = 0, next; at < list.size(); at = next + 1) {
      next = list.find(';', at);
      if (next == std::string::npos) next = list.size();
      defaults += list.substr(at, next - at) + "=rec-" + kind + ".desktop\n";
    }
  }
  write_bytes(home.config / "mimeapps.list", defaults);
}

/// XDG_DATA_DIRS for the profile: the system's types and schemas, but none of its
/// applications, so only the recorders handle anything.
inline fs::path recorders_only_data_dirs(const TempHome& home) {
  const fs::path system_data = home.root / "system-data";
  fs::create_directories(system_data);
  fs::create_directory_symlink("/usr/share/mime", system_data / "mime");
  fs::create_directory_symlink("/usr/share/glib-2.0", system_data / "glib-2.0");
  return system_data;
}

/// The arguments of the next run of the `kind` handler (waits for it to write them down and
/// removes the record); {"<no run of KIND>"} when none came within the limit.
inline std::vector<std::string> next_record(const fs::path& records, const std::string& kind,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator(records)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(kind + ".") || name.ends_with(".part")) continue;
      const std::string bytes = read_file(e.path());
      fs::remove(e.path());
      std::vector<std::string> args;
      for (std::size_t at = 0, end; at < bytes.size(); at = end + 1) {
        end = bytes.find('\0', at);
        args.push_back(bytes.substr(at, end - at));
      }
      return args;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {"<no run of " + kind + ">"};
}

}  // namespace lumora::test
