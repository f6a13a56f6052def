// The shared part of every fuzz target: the seed writer and the scratch folder.
#include "fuzz/fuzz.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace lumora::fuzz {
namespace {

std::filesystem::path make_scratch_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("cannot make a scratch folder");
  std::filesystem::path folder = pattern;
  // The folder goes with the process, however the run ends but a crash.
  static const struct Remover {
    std::filesystem::path folder;
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remover{folder};
  return folder;
}

/// With LUMORA_FUZZ_WRITE_SEEDS=DIR the program writes its seeds as DIR/seed-NN and exits.
void write_seeds_if_asked() {
  const char* dir = std::getenv("LUMORA_FUZZ_WRITE_SEEDS");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  auto list = seeds();
  for (std::size_t idx = 0; idx < list.size(); ++idx) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%02zu", idx);
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
    out.write(list[idx].data(), static_cast<std::streamsize>(list[idx].size()));
    if (!out) fail("cannot write a seed");
  }
  std::exit(0);
}

}  // namespace

const std::filesystem::path& scratch_file(std::string_view bytes, std::string_view name) {
  static const std::filesystem::path folder = make_scratch_folder();
  static std::filesystem::path file;
  file = folder / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write the scratch file");
  return file;
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace lumora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumora::fuzz::write_seeds_if_asked();
  return 0;
}
