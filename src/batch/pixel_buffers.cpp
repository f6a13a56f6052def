// The decoded pictures of the still route live in pixel buffers that the batch reuses. A 12-MP
// picture takes 36 MB; touching that much fresh memory costs one page fault every 4 KB, which on
// a virtual machine costs more than the JPEG decode itself. The buffers are mapped in 2 MB pages
// where the kernel allows it, handed back when the last image over them closes, and unmapped
// when a batch ends.
#include <sys/mman.h>
#include <sys/stat.h>

#include <vips/vips8>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "batch/convert.hpp"
#include "imaging/imaging.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
/// Idle buffers kept for the next pictures; more are unmapped at once.
constexpr std::size_t kMaxIdle = 64;

struct Buffer {
  void* data = nullptr;
  std::size_t size = 0;
};

std::mutex g_mutex;
std::vector<Buffer> g_idle;

void unmap(const Buffer& buffer) { ::munmap(buffer.data, buffer.size); }

/// A fresh mapping of at least `bytes`, aligned to a huge page so the kernel can back it with them.
std::optional<Buffer> map_buffer(std::size_t bytes) {
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t span = size + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return std::nullopt;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + size, end = start + span;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  void* data = reinterpret_cast<void*>(aligned);
  ::madvise(data, size, MADV_HUGEPAGE);  // advice only: without it the buffer still works
  return Buffer{data, size};
}

/// The smallest idle buffer that holds `bytes`, else a new one. A new one replaces the largest
/// idle buffer, so the pool never holds more buffers than pictures were decoded at once, whatever
/// the order of their sizes.
std::optional<Buffer> acquire(std::size_t bytes) {
  std::optional<Buffer> replaced;
  {
    std::lock_guard hold(g_mutex);
    auto best = g_idle.end(), largest = g_idle.end();
    for (auto it = g_idle.begin(); it != g_idle.end(); ++it) {
      if (it->size >= bytes && (best == g_idle.end() || it->size < best->size)) best = it;
      if (largest == g_idle.end() || it->size > largest->size) largest = it;
    }
    if (best != g_idle.end()) {
      Buffer found = *best;
      g_idle.erase(best);
      return found;
    }
    if (largest != g_idle.end()) {
      replaced = *largest;
      g_idle.erase(largest);
    }
  }
  if (replaced) unmap(*replaced);
  return map_buffer(bytes);
}

void give_back(Buffer buffer) {
  std::lock_guard hold(g_mutex);
  if (g_idle.size() >= kMaxIdle) {
    unmap(buffer);
    return;
  }
  g_idle.push_back(buffer);
}

/// Runs when the last reference to the image over the buffer goes: the buffer is free again.
void on_postclose(VipsImage*, gpointer data) {
  auto* buffer = static_cast<Buffer*>(data);
  give_back(*buffer);
  delete buffer;
}

}  // namespace

ConvertResult<VImage> decode_to_pixel_buffer(const fs::path& source) {
  ensure_vips_started();
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    const int code = errno;
    return std::unexpected(fmt::format("{} (os error {})", std::system_category().message(code), code));
  }
  std::optional<VImage> decoded;
  auto step = run_library_step([&] {
    decoded.reset();
    const VImage file = VImage::new_from_file(
        source.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    const std::size_t bytes = VIPS_IMAGE_SIZEOF_IMAGE(file.get_image());
    auto buffer = bytes > 0 ? acquire(bytes) : std::nullopt;
    // Without a buffer of ours the library allocates its own, as for any image.
    if (!buffer) {
      decoded = file.copy_memory();
      return;
    }
    VipsImage* memory =
        vips_image_new_from_memory(buffer->data, buffer->size, file.width(), file.height(), file.bands(), file.format());
    if (memory == nullptr) {
      give_back(*buffer);
      vips_error_clear();
      decoded = file.copy_memory();
      return;
    }
    g_signal_connect(memory, "postclose", G_CALLBACK(on_postclose), new Buffer(*buffer));
    VImage image(memory);  // takes the reference: the buffer goes back when the last image over it closes
    // The header fields (resolution, interpretation, metadata) come along with the pixels.
    if (vips_image_write(file.get_image(), memory) != 0) throw vips::VError();
    decoded = image;
  });
  // Some loaders fail on a cut file without a word.
  if (!step) return std::unexpected(step.error().empty() ? std::string("画像を読み込めませんでした") : step.error());
  return *decoded;
}

void release_idle_pixel_buffers() {
  std::vector<Buffer> idle;
  {
    std::lock_guard hold(g_mutex);
    idle.swap(g_idle);
  }
  for (const auto& buffer : idle) unmap(buffer);
}

}  // namespace lumora
