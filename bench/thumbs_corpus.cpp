// Writes the thumbnail benchmark's corpus with libvips: a smooth pattern with grain, so files are
// as large as camera JPEGs and decode at a realistic cost.
#include "thumbs_corpus.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <vips/vips8>

namespace lumora::bench {

namespace fs = std::filesystem;

namespace {

// Expands a spec into a flat list with one entry per JPEG, then lets a pool of threads claim
// entries by position and render them. The spec's text goes into a stamp file after the pool has
// been joined with no failure recorded, so a matching stamp with every listed file present lets
// the whole set be returned untouched. A run that stops early leaves no stamp, and the next one
// renders just the names still absent.
struct Item {
  fs::path file;
  int width, height, orientation;
  std::size_t index;
};

void write_one(const Item& item) {
  using vips::VImage;
  // Cycles through 17 frequencies, from 1.0 to 6.6: index 20 gives 20 % 17 = 3, so 2.05.
  const double f = 1.0 + static_cast<double>(item.index % 17) * 0.35;
  VImage waves = VImage::sines(item.width, item.height, VImage::option()->set("hfreq", f)->set("vfreq", f * 0.6));
  VImage grain = VImage::gaussnoise(item.width, item.height, VImage::option()->set("sigma", 6.0)->set("mean", 0.0));
  // The sines span -1 to 1, so index 39 gives red 159 ± 70, that is 89 to 229 before grain. The
  // same grain is added to all three bands.
  VImage r = waves.linear(70.0, 120.0 + static_cast<double>(item.index % 40)) + grain;
  VImage g = waves.flip(VIPS_DIRECTION_HORIZONTAL).linear(60.0, 110.0) + grain;
  VImage b = (waves * -1).linear(50.0, 100.0) + grain;
  VImage rgb = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  rgb.set("orientation", item.orientation);
  // Written beside its target and renamed when complete, because ensure_corpus takes a file's
  // existence as proof that it is finished.
  fs::path temp = item.file;
  temp += ".part.jpg";
  rgb.jpegsave(temp.c_str(), VImage::option()->set("Q", 90));
  fs::rename(temp, item.file);
}

std::string stamp_text(const CorpusSpec& spec) {
  if (spec.large_width == 4000 && spec.large_height == 3000)
    return fmt::format("lumora thumbs corpus v1 large={} small={} onscreen={}\n", spec.large, spec.small, spec.onscreen);
  return fmt::format("lumora thumbs corpus v1 large={} small={} onscreen={} large_size={}x{}\n", spec.large, spec.small,
                     spec.onscreen, spec.large_width, spec.large_height);
}

}  // namespace

Corpus ensure_corpus(const fs::path& root, const CorpusSpec& spec) {
  Corpus corpus;
  corpus.root = root;
  corpus.library = root / "library";
  std::vector<Item> items;
  for (std::size_t i = 0; i < spec.large; ++i)
    items.push_back({corpus.library / "large" / fmt::format("L{:04}.jpg", i), spec.large_width, spec.large_height,
                     static_cast<int>(i % 8) + 1, i});
  for (std::size_t i = 0; i < spec.small; ++i)
    items.push_back({corpus.library / "small" / fmt::format("S{:04}.jpg", i), 1024, 768, 1, i});
  // Marks where library items end in the list; later positions go to onscreen_files.
  const std::size_t library_count = items.size();
  for (std::size_t i = 0; i < spec.onscreen; ++i) {
    // Even entries are large and get orientations 1, 3, 5, 7; odd ones are small and get 2, 4, 6,
    // 8.
    bool large = i % 2 == 0;
    items.push_back({root / "onscreen" / fmt::format("O{:04}.jpg", i), large ? spec.large_width : 1024,
                     large ? spec.large_height : 768,
                     static_cast<int>(i % 8) + 1, i + 7});
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    (i < library_count ? corpus.library_files : corpus.onscreen_files).push_back(items[i].file);

  const fs::path stamp = root / "corpus.stamp";
  {
    std::ifstream in(stamp);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An absent stamp reads as empty text, which never matches.
    if (text == stamp_text(spec)) {
      bool all = std::all_of(items.begin(), items.end(), [](const Item& it) { return fs::exists(it.file); });
      if (all) {
        std::printf("corpus: reusing %zu files in %s\n", items.size(), root.c_str());
        return corpus;
      }
    }
  }
  // Dropped before any writing, so a run cut short cannot leave a stamp that vouches for it.
  fs::remove(stamp);
  for (const char* sub : {"library/large", "library/small", "onscreen"}) fs::create_directories(root / sub);

  std::printf("corpus: writing %zu files into %s ...\n", items.size(), root.c_str());
  std::fflush(stdout);
  std::atomic<std::size_t> next{0}, done{0};
  std::mutex failure_mutex;
  std::string failure;
  std::vector<std::thread> workers;
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned w = 0; w < n; ++w) {
    workers.emplace_back([&] {
      // The pool already has one thread per core, so libvips is kept from adding its own.
      vips_concurrency_set(1);
      // fetch_add returns the old value, so no two threads get the same item.
      for (std::size_t i; (i = next.fetch_add(1)) < items.size();) {
        if (fs::exists(items[i].file)) {
          ++done;
          continue;
        }
        try {
          write_one(items[i]);
        } catch (const std::exception& e) {
          std::lock_guard lock(failure_mutex);
          failure = fmt::format("{}: {}", items[i].file.string(), e.what());
          // Ends this worker only; the others carry on, and the last failure recorded is the one
          // reported.
          return;
        }
        vips_error_clear();
        auto d = ++done;
        if (d % 250 == 0) {
          std::printf("corpus: %zu / %zu\n", d, items.size());
          std::fflush(stdout);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  if (!failure.empty()) throw std::runtime_error("corpus write failed: " + failure);
  std::ofstream(stamp) << stamp_text(spec);
  return corpus;
}

}  // namespace lumora::bench
