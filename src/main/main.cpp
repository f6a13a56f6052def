// The process entry: the allocator's arenas, the PDF worker check, then the application.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "main/startup.hpp"
#include "pdf/pdf.hpp"
#include "shell/window_gtk.hpp"

namespace {

void print_usage() {
  // The manual page (data/linux/lumora.1) lists the same options; the package test compares them.
  std::puts("usage: lumora [--headless] [--port N] [FILE...]\n"
            "  --headless  serve the page for a browser instead of opening a window\n"
            "  --port N    listen on 127.0.0.1:N (0: any free port)\n"
            "  --help      print this text and exit");
}

/// glibc gives each thread that allocates while others hold theirs an arena of its own, up to
/// eight a processor, and each keeps the memory freed into it. With the program's forty-odd
/// threads (task runtime, wait pool, urgent workers, backfill) the freed text of large answers
/// then stays resident in many arenas: 139–166 MiB at 100,000 photos against 78–96 with eight
/// arenas, which leave the round trips of small calls and the backfill as fast. A
/// MALLOC_ARENA_MAX the user set is kept.
void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  const auto processors = static_cast<int>(std::min<std::uint64_t>(lumora::get_cpu_info().value_or(1), 1024));
  ::mallopt(M_ARENA_MAX, std::max(8, processors));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts.
  limit_allocator_arenas();
  // A PDF worker renders its page and exits inside this call.
  lumora::run_pdf_worker_if_requested();

  lumora::shell::LaunchOptions options;
  options.args.emplace_back(argc > 0 ? argv[0] : "lumora");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) {
        std::fprintf(stderr, "lumora: --port needs a number from 0 to 65535\n");
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--help") {
      print_usage();
      return 0;
    } else {
      options.args.push_back(std::move(arg));
    }
  }
  // Still before any thread: the window's web view inherits how it is to draw.
  if (!options.headless) lumora::shell::choose_window_rendering();
  lumora::app_main(std::move(options));
  return 101;
}
