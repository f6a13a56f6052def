// Similarity grouping: near pairs by the top-16-bit buckets, components, the mixed-group
// filter, exact groups by content, and the merge of pHash groups into dHash groups.
#include "similar/similar.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <memory>

namespace lumora {
namespace {

std::size_t root_of(std::vector<std::size_t>& parent, std::size_t i) {
  std::size_t r = i;
  while (parent[r] != r) r = parent[r];
  // Path compression: the sets stay the same, later look-ups get shorter.
  while (parent[i] != r) {
    const std::size_t next = parent[i];
    parent[i] = r;
    i = next;
  }
  return r;
}

void unite(std::vector<std::size_t>& parent, std::size_t a, std::size_t b) {
  const std::size_t ra = root_of(parent, a), rb = root_of(parent, b);
  if (ra != rb) parent[ra] = rb;
}

// The loop below is built twice, with and without the popcount instruction, and the loader
// picks one. Under ThreadSanitizer that choice runs while the program is being loaded, before
// the sanitizer's runtime is up, and its instrumented entry crashes: one build serves there.
#if defined(__SANITIZE_THREAD__)
#define LUMORA_POPCOUNT_CLONES
#else
#define LUMORA_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#endif

/// Every pair (i in `a`, j in `b`) near enough, or every pair of `a` itself when `b` is empty.
/// The hashes of a bucket are copied side by side, so the inner loop is a popcount over an array.
LUMORA_POPCOUNT_CLONES void unite_near(std::vector<std::size_t>& parent,
                                                                    std::span<const std::size_t> a,
                                                                    std::span<const std::uint64_t> ha,
                                                                    std::span<const std::size_t> b,
                                                                    std::span<const std::uint64_t> hb,
                                                                    bool same, std::uint32_t limit) {
  for (std::size_t p = 0; p < a.size(); ++p) {
    const std::uint64_t h = ha[p];
    for (std::size_t q = same ? p + 1 : 0; q < hb.size(); ++q) {
      if (static_cast<std::uint32_t>(__builtin_popcountll(h ^ hb[q])) <= limit) unite(parent, a[p], b[q]);
    }
  }
}

bool mixed(const MemberList& group, std::span<const std::uint32_t> ids) {
  if (group.size() < 2) return false;
  const std::uint32_t first = ids[group.front()];
  return std::any_of(group.begin() + 1, group.end(), [&](std::size_t m) { return ids[m] != first; });
}

std::vector<MemberList> filtered(std::vector<MemberList> groups, std::span<const std::uint32_t> ids) {
  std::vector<MemberList> out;
  for (auto& g : groups)
    if (mixed(g, ids)) out.push_back(std::move(g));
  return out;
}

/// True when both files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_size != sb.st_size) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  std::unique_ptr<FILE, int (*)(FILE*)> fa(std::fopen(a.c_str(), "rb"), &std::fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> fb(std::fopen(b.c_str(), "rb"), &std::fclose);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
    const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
    if (na != nb || !std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(na), bb.begin())) return false;
    if (na < ba.size()) return std::feof(fa.get()) && std::feof(fb.get());
  }
}

}  // namespace

void union_near_hashes(std::vector<std::size_t>& parent, std::span<const std::uint64_t> hashes, std::uint32_t limit) {
  const std::size_t n = hashes.size();
  if (n < 2) return;
  // Buckets by the top 16 bits, by a counting sort: indices stay ascending inside a bucket.
  std::vector<std::uint32_t> start(65537, 0);
  for (const std::uint64_t h : hashes) ++start[(h >> 48) + 1];
  for (std::size_t k = 0; k < 65536; ++k) start[k + 1] += start[k];
  std::vector<std::size_t> order(n);
  std::vector<std::uint64_t> sorted(n);
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const auto slot = fill[hashes[i] >> 48]++;
      order[slot] = i;
      sorted[slot] = hashes[i];
    }
  }
  auto bucket = [&](std::size_t k) {
    return std::pair{std::span<const std::size_t>(order).subspan(start[k], start[k + 1] - start[k]),
                     std::span<const std::uint64_t>(sorted).subspan(start[k], start[k + 1] - start[k])};
  };
  for (std::size_t k = 0; k < 65536; ++k) {
    const auto [idx, hs] = bucket(k);
    if (idx.empty()) continue;
    unite_near(parent, idx, hs, idx, hs, true, limit);
    const std::size_t next = (k + 1) % 65536;
    if (next == k) continue;
    const auto [idx2, hs2] = bucket(next);
    if (!idx2.empty()) unite_near(parent, idx, hs, idx2, hs2, false, limit);
  }
}

std::vector<MemberList> groups_by_root(std::vector<std::size_t>& parent) {
  const std::size_t n = parent.size();
  std::vector<std::size_t> slot(n, static_cast<std::size_t>(-1));
  std::vector<MemberList> groups;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = root_of(parent, i);
    if (slot[r] == static_cast<std::size_t>(-1)) {
      slot[r] = groups.size();
      groups.emplace_back();
    }
    groups[slot[r]].push_back(i);
  }
  return groups;
}

GroupLists group_fingerprints(std::span<const std::uint32_t> ids, std::span<const std::uint64_t> dhashes,
                              std::span<const std::uint64_t> phashes, std::uint32_t t, std::uint32_t l,
                              const SimilarProgressSink& progress) {
  const std::size_t n = ids.size();
  const std::uint64_t t2 = n == 0 ? 1 : 2 * n;
  const std::string_view compare = "類似度計算中", group = "グループ化中";

  progress(0, t2, compare);
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  union_near_hashes(parent, dhashes, t);
  progress(n, t2, compare);
  std::vector<MemberList> dgroups = filtered(groups_by_root(parent), ids);

  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  union_near_hashes(parent, phashes, l);
  progress(t2, t2, compare);
  std::vector<MemberList> pgroups = filtered(groups_by_root(parent), ids);
  const std::size_t k = pgroups.size();
  progress(t2, t2, compare);

  const std::uint64_t t3 = n + std::max<std::uint64_t>(k, 1);
  progress(0, t3, group);
  GroupLists out;
  {
    std::unordered_map<std::uint32_t, std::size_t> slot;
    std::vector<MemberList> by_content;
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, fresh] = slot.try_emplace(ids[i], by_content.size());
      if (fresh) by_content.emplace_back();
      by_content[it->second].push_back(i);
      const std::uint64_t c = i + 1;
      if (c == n || c % 500 == 0) progress(std::min(c, t3), t3, group);
    }
    for (auto& g : by_content)
      if (g.size() >= 2) out.exact.push_back(std::move(g));
  }

  // The merge, with a member -> similar-group map instead of a pass over all similar groups.
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> owner(n, none);
  out.similar = std::move(dgroups);
  for (std::size_t x = 0; x < out.similar.size(); ++x)
    for (std::size_t m : out.similar[x]) owner[m] = x;
  for (std::size_t j = 0; j < k; ++j) {
    const MemberList& pg = pgroups[j];
    std::vector<std::size_t> hits;
    for (std::size_t m : pg)
      if (owner[m] != none) hits.push_back(owner[m]);
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    if (!hits.empty()) {
      MemberList merged = pg;
      for (std::size_t x : hits) merged.insert(merged.end(), out.similar[x].begin(), out.similar[x].end());
      std::sort(merged.begin(), merged.end());
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
        const std::size_t x = *it;
        const std::size_t last = out.similar.size() - 1;
        if (x != last) {
          out.similar[x] = std::move(out.similar[last]);
          for (std::size_t m : out.similar[x]) owner[m] = x;
        }
        out.similar.pop_back();
      }
      for (std::size_t m : merged) owner[m] = out.similar.size();
      out.similar.push_back(std::move(merged));
    } else {
      out.loose.push_back(pg);
    }
    const std::uint64_t p = n + 1 + j;
    if (j + 1 == k || p % 500 == 0) progress(std::min(p, t3), t3, group);
  }
  progress(t3, t3, group);
  return out;
}

std::vector<std::uint32_t> content_identities(std::span<const FileFingerprint> records) {
  std::vector<std::uint32_t> ids(records.size());
  std::map<ContentKey, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < records.size(); ++i) by_key[records[i].content_key].push_back(i);
  std::uint32_t next = 0;
  for (const auto& [key, members] : by_key) {
    if (members.size() == 1) {
      ids[members.front()] = next++;
      continue;
    }
    // Equal size and second is no proof of equal content: each member joins the first class
    // whose representative holds the same bytes, or starts a class of its own.
    std::vector<std::pair<std::size_t, std::uint32_t>> classes;
    for (std::size_t m : members) {
      std::uint32_t id = next;
      for (const auto& [rep, rep_id] : classes)
        if (same_bytes(records[rep].path, records[m].path)) {
          id = rep_id;
          break;
        }
      if (id == next) classes.emplace_back(m, next++);
      ids[m] = id;
    }
  }
  return ids;
}

std::pair<std::uint32_t, std::uint32_t> similar_limits(std::optional<std::uint32_t> threshold) {
  const std::uint32_t t = std::clamp<std::uint32_t>(threshold.value_or(6), 1, 15);
  const std::uint32_t l = std::clamp<std::uint32_t>((10 * t + 5) / 6, 4, 15);
  return {t, l};
}

}  // namespace lumora
