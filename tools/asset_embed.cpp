// Build-time tool: compresses a bundled front-end folder into one Brotli blob and the C++ table that serves it.
//
// Usage: asset_embed DIST_DIR OUT_CPP OUT_BIN
//
// Every regular file under DIST_DIR becomes one entry keyed "/" + its relative path. The
// entries are written sorted by key (byte order), which makes the output reproducible and
// lets the run-time lookup binary-search. The blob is pulled into the program with .incbin
// rather than a C array, because the front end carries megabytes of WebAssembly and models
// that a compiler would parse slowly as an initialiser list.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "script_hash.hpp"

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string key;            // "/assets/index-ABCDEFGH.js"
  fs::path path;              // the file on disk
  std::string compressed;     // its Brotli stream
  std::uint64_t decoded_size = 0;
  std::string script_hash;    // only for ".js" keys
  std::string error;          // set when this file could not be handled
};

constexpr std::uint64_t kMiB = 1024 * 1024;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool ends_with_any(std::string_view key, std::initializer_list<std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return key.ends_with(s); });
}

// Text mode only tunes the encoder's context modelling; the stream format is the same.
BrotliEncoderMode mode_for(std::string_view key) {
  return ends_with_any(key, {".js", ".mjs", ".css", ".html", ".json", ".md", ".svg", ".txt"})
             ? BROTLI_MODE_TEXT
             : BROTLI_MODE_GENERIC;
}

// Quality 11 everywhere except the multi-megabyte WebAssembly files, where it costs minutes
// per build for a few percent. The window stays within the standard format (at most 24 bits),
// never the large-window extension, because browsers decode these streams themselves when
// the server sends them with "Content-Encoding: br".
void compress(Asset& asset, const std::string& bytes) {
  const int quality = bytes.size() > 4 * kMiB ? 9 : BROTLI_MAX_QUALITY;
  const int lgwin = bytes.size() > kMiB ? BROTLI_MAX_WINDOW_BITS : BROTLI_DEFAULT_WINDOW;
  std::size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (out_size == 0) out_size = bytes.size() + 1024;  // 0 means the bound overflowed
  asset.compressed.resize(out_size);
  if (!BrotliEncoderCompress(quality, lgwin, mode_for(asset.key), bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(asset.compressed.data()))) {
    asset.error = "Brotli compression failed";
    return;
  }
  asset.compressed.resize(out_size);

  // A stream that does not give the file back would only show up as a broken page at run
  // time, so every stream is checked here once.
  std::string check(bytes.size(), '\0');
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(asset.compressed.size(),
                              reinterpret_cast<const std::uint8_t*>(asset.compressed.data()), &check_size,
                              reinterpret_cast<std::uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != bytes.size() || check != bytes) {
    asset.error = "the Brotli stream does not decode back to the file";
  }
}

void process(Asset& asset) {
  const auto bytes = read_file(asset.path);
  if (!bytes) {
    asset.error = "cannot read the file";
    return;
  }
  asset.decoded_size = bytes->size();
  if (asset.key.ends_with(".js")) {
    asset.script_hash =
        lumora::csp_script_hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  }
  compress(asset, *bytes);
}

std::string key_for(const fs::path& root, const fs::path& file) {
  // generic_string() gives "/" separators; a backslash stays an ordinary name character.
  return "/" + file.lexically_relative(root).generic_string();
}

std::vector<Asset> collect(const fs::path& root) {
  std::vector<Asset> assets;
  for (const auto& item : fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
    if (!item.is_regular_file()) continue;
    assets.push_back(Asset{.key = key_for(root, item.path()), .path = item.path()});
  }
  std::ranges::sort(assets, {}, &Asset::key);
  return assets;
}

// Compression dominates the build step and each file is independent, so the files are
// spread over the machine's cores; the output does not depend on which thread took which.
void process_all(std::vector<Asset>& assets) {
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
  std::vector<std::jthread> pool;
  for (unsigned i = 0; i < workers; ++i) {
    pool.emplace_back([&] {
      for (std::size_t idx = next++; idx < assets.size(); idx = next++) process(assets[idx]);
    });
  }
}

// A C++ string literal for any byte sequence; octal escapes cannot run into a following
// digit the way "\x" escapes do, and keep non-ASCII file names exact.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// The assembler's string syntax, for the .incbin path.
std::string asm_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string generate_source(const std::vector<Asset>& assets, const fs::path& blob_path) {
  std::ostringstream out;
  out << "// The front-end files built into the program; written by tools/asset_embed, do not edit.\n"
         "#include <array>\n"
         "#include <cstdint>\n"
         "#include <expected>\n"
         "#include <span>\n"
         "#include <string>\n"
         "#include <string_view>\n"
         "\n"
         "#include \"config/config.hpp\"\n"
         "\n"
         "// The compressed streams, one after another, as read-only data of the program.\n"
         "__asm__(\n";
  const std::string lines[] = {
      ".section .rodata",
      ".balign 16",
      ".global lumora_embedded_assets_begin",
      ".hidden lumora_embedded_assets_begin",
      ".type lumora_embedded_assets_begin, @object",
      "lumora_embedded_assets_begin:",
      ".incbin " + asm_quoted(blob_path.string()),
      ".global lumora_embedded_assets_end",
      ".hidden lumora_embedded_assets_end",
      "lumora_embedded_assets_end:",
      ".size lumora_embedded_assets_begin, lumora_embedded_assets_end - lumora_embedded_assets_begin",
      ".previous",
  };
  for (const auto& line : lines) out << "    " << cpp_literal(line + "\n") << "\n";
  out << "    );\n"
         "\n"
         "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t lumora_embedded_assets_begin[];\n"
         "\n"
         "namespace {\n"
         "\n"
         "struct RawEntry {\n"
         "  std::string_view key;\n"
         "  std::uint64_t offset;\n"
         "  std::uint64_t stored_size;\n"
         "  std::uint64_t decoded_size;\n"
         "};\n"
         "\n"
         "// Sorted by key, byte order.\n"
         "constexpr std::array<RawEntry, "
      << assets.size() << "> kRawEntries{{\n";
  std::uint64_t offset = 0;
  std::size_t script_count = 0;
  for (const auto& a : assets) {
    out << "    {" << cpp_literal(a.key) << ", " << offset << ", " << a.compressed.size() << ", " << a.decoded_size
        << "},\n";
    offset += a.compressed.size();
    if (!a.script_hash.empty()) ++script_count;
  }
  out << "}};\n"
         "\n"
         "// \"'sha256-...'\" of each \".js\" entry's decoded bytes, in key order.\n"
         "constexpr std::array<std::string_view, "
      << script_count << "> kScriptHashes{{\n";
  for (const auto& a : assets) {
    if (!a.script_hash.empty()) out << "    " << cpp_literal(a.script_hash) << ",\n";
  }
  out << "}};\n"
         "\n"
         "}  // namespace\n"
         "\n"
         "namespace lumora {\n"
         "\n"
         "shell::AssetTable embedded_asset_table() {\n"
         "  // Built on first use, so no other static initialiser can observe it half made.\n"
         "  static const auto entries = [] {\n"
         "    std::array<shell::AssetEntry, kRawEntries.size()> built{};\n"
         "    for (std::size_t i = 0; i < kRawEntries.size(); ++i) {\n"
         "      const RawEntry& raw = kRawEntries[i];\n"
         "      built[i] = shell::AssetEntry{raw.key,\n"
         "                                   std::span(lumora_embedded_assets_begin + raw.offset, raw.stored_size),\n"
         "                                   raw.decoded_size};\n"
         "    }\n"
         "    return built;\n"
         "  }();\n"
         "  return shell::AssetTable{std::span<const shell::AssetEntry>(entries),\n"
         "                           std::span<const std::string_view>(kScriptHashes)};\n"
         "}\n"
         "\n"
         "}  // namespace lumora\n";
  return out.str();
}

// Writes through a temporary name so an interrupted build never leaves a half-written output
// that looks newer than its inputs.
bool write_file(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

int run(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: asset_embed DIST_DIR OUT_CPP OUT_BIN\n";
    return 2;
  }
  const fs::path root = fs::path(argv[1]);
  const fs::path out_cpp = fs::absolute(argv[2]);
  const fs::path out_bin = fs::absolute(argv[3]);
  if (!fs::is_directory(root)) {
    std::cerr << "asset_embed: " << root << " is not a folder (was the front end bundled?)\n";
    return 1;
  }

  std::vector<Asset> assets = collect(root);
  process_all(assets);
  bool failed = false;
  for (const auto& a : assets) {
    if (!a.error.empty()) {
      std::cerr << "asset_embed: " << a.path << ": " << a.error << "\n";
      failed = true;
    }
  }
  if (failed) return 1;

  std::string blob;
  for (const auto& a : assets) blob += a.compressed;

  fs::create_directories(out_cpp.parent_path());
  fs::create_directories(out_bin.parent_path());
  if (!write_file(out_bin, blob)) {
    std::cerr << "asset_embed: cannot write " << out_bin << "\n";
    return 1;
  }
  if (!write_file(out_cpp, generate_source(assets, out_bin))) {
    std::cerr << "asset_embed: cannot write " << out_cpp << "\n";
    return 1;
  }

  std::uint64_t decoded = 0;
  for (const auto& a : assets) decoded += a.decoded_size;
  std::cout << "asset_embed: " << assets.size() << " files, " << decoded << " bytes stored as " << blob.size()
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Filesystem walks throw on unreadable folders; the build should stop with the reason.
    std::cerr << "asset_embed: " << e.what() << "\n";
    return 1;
  }
}
