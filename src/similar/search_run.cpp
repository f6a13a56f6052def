// The search run: find_similar_images with its arena, progress and group events, and
// cancel_similar_images, which stops every search not yet answered, at any stage.
#include "similar/similar.hpp"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/diagnostics.hpp"
#include "shell/shell.hpp"

namespace lumora {
namespace {

constexpr std::string_view kHashing = "SHA256計算中";

/// One search that can still be cancelled: it stays so from its start to its answer. A cancel
/// sets `cancelled` under `mutex`, and every event of the search is sent under the same mutex
/// after checking it: once the cancel has answered, no event of that search follows, so a page
/// that starts its next search after that answer hears only the new one.
struct SearchToken {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
};

struct SearchRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<SearchToken>> live;
};

SearchRegistry& registry() {
  static SearchRegistry r;
  return r;
}

std::shared_ptr<SearchToken> register_search() {
  auto token = std::make_shared<SearchToken>();
  std::lock_guard lock(registry().mutex);
  registry().live.push_back(token);
  return token;
}

/// Leaves the set of cancellable searches when the search answers, whatever the answer.
class SearchRegistration {
 public:
  SearchRegistration() : token_(register_search()) {}
  ~SearchRegistration() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.live, token_);
  }
  SearchRegistration(const SearchRegistration&) = delete;
  SearchRegistration& operator=(const SearchRegistration&) = delete;
  SearchToken& token() const { return *token_; }

 private:
  std::shared_ptr<SearchToken> token_;
};

/// Thrown from the grouping's progress sink to leave the grouping of a cancelled search.
struct GroupingCancelled {};

void emit_progress(shell::App& app, std::uint64_t current, std::uint64_t total, std::string_view phase) {
  const std::uint64_t t = std::max<std::uint64_t>(total, 1);
  nlohmann::ordered_json payload;
  to_json(payload, SimilarProgress{std::min(current, t), t, std::string(phase)});
  try {
    app.emit_ordered("similar-progress", payload);
  } catch (...) {
  }
}

/// Progress, sent only while the search has not been cancelled; false when it has.
bool emit_live_progress(shell::App& app, SearchToken& token, std::uint64_t current, std::uint64_t total,
                        std::string_view phase) {
  std::lock_guard lock(token.mutex);
  if (token.cancelled.load()) return false;
  emit_progress(app, current, total, phase);
  return true;
}

/// One group, sent only while the search has not been cancelled; false when it has.
bool emit_live_group(shell::App& app, SearchToken& token, const SimilarGroup& group) {
  nlohmann::ordered_json payload;
  to_json(payload, group);
  std::lock_guard lock(token.mutex);
  if (token.cancelled.load()) return false;
  try {
    app.emit_ordered("similar-group-found", payload);
  } catch (...) {
  }
  return true;
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::unique_ptr<tbb::task_arena> make_arena() {
  const unsigned p = available_processors();
  const int threads = static_cast<int>(p > 1 ? p - 1 : 1);
  for (int wanted : {threads, 1}) {
    try {
      auto arena = std::make_unique<tbb::task_arena>(wanted);
      arena->initialize();
      return arena;
    } catch (...) {
    }
  }
  return nullptr;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SimilarProgress& progress) {
  out = nlohmann::ordered_json::object();
  out["current"] = progress.current;
  out["total"] = progress.total;
  out["phase"] = progress.phase;
}

std::expected<std::vector<SimilarGroup>, std::string> find_similar_images(shell::App& app,
                                                                         const std::vector<std::string>& paths,
                                                                         std::optional<std::uint32_t> threshold) {
  const auto [t, l] = similar_limits(threshold);
  const auto started = std::chrono::steady_clock::now();
  const SearchRegistration registration;
  SearchToken& token = registration.token();
  const auto cancelled = [] { return std::unexpected(std::string("SEARCH_CANCELLED")); };

  DHashCache dhash = load_dhash_cache(app);
  DHashCache phash = load_phash_cache(app);
  Sha256Cache content = load_sha256_cache(app);
  const std::uint64_t n_paths = paths.size();
  emit_live_progress(app, token, 0, n_paths, kHashing);

  auto arena = make_arena();
  if (!arena) return std::unexpected(std::string("find_similar fallback pool"));

  // The steps read the maps only; the run changes them after the arena is done.
  const SimilarSearchContext context{&app, &dhash, &phash, &content};
  std::vector<FingerprintResult> results(paths.size());
  std::atomic<std::uint64_t> processed{0};
  arena->execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, paths.size(), 1), [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            if (token.cancelled.load()) {
              results[i].index = i;
            } else {
              results[i] = hash_file_sha256_phash(context, i, paths[i]);
            }
            const std::uint64_t c = processed.fetch_add(1) + 1;
            if (c % 10 == 0 || c == n_paths) emit_live_progress(app, token, c, n_paths, kHashing);
          }
        });
  });
  arena.reset();
  if (n_paths == 0) emit_live_progress(app, token, 1, 1, kHashing);
  else emit_live_progress(app, token, n_paths, n_paths, kHashing);

  // Request order; one record per file: later spellings of a path already seen (the same
  // primary key, e.g. through a linked folder) are left out.
  std::vector<FileFingerprint> records;
  std::uint64_t key_ms = 0, dhash_ms = 0, phash_ms = 0;
  std::unordered_set<std::string> seen_keys;
  for (auto& r : results) {
    if (!r.fingerprint) continue;
    key_ms += r.key_ms;
    dhash_ms += r.dhash_ms;
    phash_ms += r.phash_ms;
    if (!seen_keys.insert(r.fingerprint->cache_key).second) continue;
    records.push_back(std::move(*r.fingerprint));
  }

  for (const auto& fp : records) {
    dhash.insert_or_assign(fp.cache_key, DHashCacheEntry{fp.dhash, fp.mtime, fp.size});
    phash.insert_or_assign(fp.cache_key, DHashCacheEntry{fp.phash, fp.mtime, fp.size});
    content.insert_or_assign(fp.cache_key, Sha256CacheEntry{fp.content_key, fp.mtime, fp.size});
  }
  save_dhash_cache(app, dhash);
  save_phash_cache(app, phash);
  save_sha256_cache(app, content);

  // From here on a cancel stops the grouping at its next progress step, or the sending of groups
  // before the next one; the caches above keep what was fingerprinted either way.
  if (token.cancelled.load()) return cancelled();

  const auto grouping_started = std::chrono::steady_clock::now();
  const std::vector<std::uint32_t> ids = content_identities(records);
  std::vector<std::uint64_t> dhashes, phashes;
  dhashes.reserve(records.size());
  phashes.reserve(records.size());
  for (const auto& fp : records) {
    dhashes.push_back(fp.dhash);
    phashes.push_back(fp.phash);
  }
  GroupLists lists;
  try {
    lists = group_fingerprints(ids, dhashes, phashes, t, l,
                               [&](std::uint64_t current, std::uint64_t total, std::string_view phase) {
                                 if (!emit_live_progress(app, token, current, total, phase)) throw GroupingCancelled{};
                               });
  } catch (const GroupingCancelled&) {
    return cancelled();
  }

  std::vector<SimilarGroup> reply;
  auto send = [&](const std::vector<MemberList>& groups, std::string_view kind, bool exact) {
    for (const auto& members : groups) {
      SimilarGroup group = build_similar_group(members, records, kind, exact);
      if (!emit_live_group(app, token, group)) return false;
      reply.push_back(std::move(group));
    }
    return true;
  };
  if (!send(lists.exact, "exact", true) || !send(lists.similar, "similar", false) || !send(lists.loose, "loose", false))
    return cancelled();

  if (debug_enabled()) {
    write_diag_line(fmt::format("[similar] Total breakdown: sha256={}ms, dhash={}ms, phash={}ms, grouping={}ms", key_ms,
                                dhash_ms, phash_ms, ms_since(grouping_started)));
    write_diag_line(fmt::format("[similar] Total: {}ms for {} images", ms_since(started), n_paths));
  }
  return reply;
}

std::expected<void, std::string> cancel_similar_images() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& token : r.live) {
    std::lock_guard token_lock(token->mutex);
    token->cancelled.store(true);
  }
  return {};
}

}  // namespace lumora
