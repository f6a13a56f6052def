// Digests of file bytes, remembered by identity, size and time (see content_digests.hpp).
#include "library/content_digests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/blake3_hasher.hpp"
#include "library/library_internal.hpp"

namespace lumora {

namespace {

using MemoKey = std::tuple<std::string, std::uint64_t, std::uint64_t>;

std::mutex memo_mutex;
std::map<MemoKey, ContentDigest> memo;  // guarded by memo_mutex

MemoKey memo_key(const DigestRequest& request) { return {request.identity, request.size, request.modified}; }

/// Closes the descriptor at the end of its scope.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

/// The digest of a regular file that still has the size and time of `request`, read whole.
std::optional<ContentDigest> digest_file(const DigestRequest& request, std::vector<std::uint8_t>& buffer) {
  // Not blocking: a FIFO put in a photo's place must not hold the groups up.
  const OpenFile file{::open(request.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) != request.size || seconds_since_epoch(st.st_mtim) != request.modified) {
    return std::nullopt;
  }
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  blake3_hasher hasher = new_blake3_hasher();
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
  }
  if (total != request.size) return std::nullopt;  // changed while it was read
  ContentDigest digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

}  // namespace

std::vector<std::optional<ContentDigest>> content_digests(std::span<const DigestRequest> files) {
  std::vector<std::optional<ContentDigest>> out(files.size());
  std::vector<std::size_t> unknown;  // the files to read
  {
    std::lock_guard lock(memo_mutex);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (auto it = memo.find(memo_key(files[i])); it != memo.end()) {
        out[i] = it->second;
      } else {
        unknown.push_back(i);
      }
    }
  }

  constexpr std::size_t files_per_thread = 4;
  constexpr std::size_t buffer_bytes = std::size_t{1} << 18;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::vector<std::uint8_t> buffer(buffer_bytes);
    for (std::size_t at = next++; at < unknown.size(); at = next++) out[unknown[at]] = digest_file(files[unknown[at]], buffer);
  };
  if (!unknown.empty()) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::clamp<std::size_t>(unknown.size() / files_per_thread, 1, std::min<std::size_t>(cores, 4));
    std::vector<std::jthread> helpers;  // joined at the end of this block
    for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
    work();
  }

  // What this call asked for is what the next one will ask for again, the watcher's changes
  // aside: the memo keeps exactly that, so it never outgrows the files that share a key.
  std::map<MemoKey, ContentDigest> kept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (out[i]) kept.insert_or_assign(memo_key(files[i]), *out[i]);
  }
  std::lock_guard lock(memo_mutex);
  memo = std::move(kept);
  return out;
}

}  // namespace lumora
