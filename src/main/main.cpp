// The process entry: the PDF worker check first, then the application.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main/startup.hpp"
#include "pdf/pdf.hpp"

namespace {

void print_usage() {
  std::puts("usage: lumora [--headless] [--port N] [FILE...]\n"
            "  --headless  serve the page for a browser instead of opening a window\n"
            "  --port N    listen on 127.0.0.1:N (0: any free port)");
}

}  // namespace

int main(int argc, char** argv) {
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
  lumora::app_main(std::move(options));
  return 101;
}
