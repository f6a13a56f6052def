// The conversion's arguments and folder lists: a format and a source name give an extension, an
// animated kind and an ffmpeg argument vector that carries the source and the output as single
// arguments of their own; a list of folders prunes to roots none of which lies under another.
#include <algorithm>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"
#include "fuzz/fuzz.hpp"

LUMORA_FUZZ_SEEDS("gif\n/p/-a.png\n/\n/home/me\n/mnt", "  WEBP \n/p/a b.apng\n/a/\n/a\n//", "apng\n-i\n/a/b\n/a/b/c\n/ab",
                  "jpeg\n/p/x.HEIC\n\n \n/x/\xff\n/x", "tif\n/p/noext\n/\n/", "avif\n/p/.hidden\n/a//b\n/a")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumora::fuzz::text(data, size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::string format = lines.empty() ? std::string() : lines[0];
  const std::string source = lines.size() > 1 ? lines[1] : std::string();
  (void)lumora::normalized_format(format);
  const std::string ext = lumora::resolve_target_ext(format, source);
  const std::string kind = lumora::animated_output_kind(format, ext);
  const std::string output = "/out/x." + ext;
  const auto args = lumora::animated_ffmpeg_args(kind, source, output, lumora::animated_scale_filter(std::nullopt, 64), 200);
  const auto input = std::find(args.begin(), args.end(), "-i");
  lumora::fuzz::check(input != args.end() && input + 1 != args.end() && *(input + 1) == source,
                      "the source is not the one argument after -i");
  lumora::fuzz::check(!args.empty() && args.back() == output, "the output is not the last argument");

  std::vector<std::filesystem::path> folders(lines.begin() + std::min<std::size_t>(lines.size(), 2), lines.end());
  const auto roots = lumora::dedupe_sorted_paths(folders);
  std::vector<std::string> keys;
  for (const auto& root : roots) keys.push_back(lumora::path_compare_key(root));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    lumora::fuzz::check(!keys[i].empty(), "a kept root has an empty key");
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (i == j) continue;
      lumora::fuzz::check(keys[i] != keys[j], "a root is kept twice");
      const bool under_slash = keys[j] == "/" && keys[i].starts_with('/');
      lumora::fuzz::check(!under_slash && !(keys[i].starts_with(keys[j] + "/")), "a kept root lies under another");
    }
  }
  return 0;
}
