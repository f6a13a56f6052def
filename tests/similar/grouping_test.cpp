// The grouping (pairs by bucket, components, the mixed-group filter, the merge, progress), the
// limits of a threshold, and the best image of a group.
#include <gtest/gtest.h>

#include <set>

#include "similar/similar_fixtures.hpp"

namespace lumora::test {
namespace {

using Groups = std::set<MemberList>;

// The fingerprints of one file. Equal content numbers mean the same content, and the position of a
// record in its vector is the index that appears in the expected groups.
struct Record {
  std::uint32_t content;
  std::uint64_t dhash;
  std::uint64_t phash;
};

// Groups are held as sets, so the order in which they are found doesn't matter, while the order of
// members inside a group and of the progress reports does.
struct Grouped {
  Groups exact, similar, loose;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> progress;
};

// Splits the records into the parallel arrays that group_fingerprints takes, where index i must
// mean the same file in each. t limits the dHash distance and l the pHash distance.
Grouped group(const std::vector<Record>& records, std::uint32_t t, std::uint32_t l) {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint64_t> d, p;
  for (const auto& r : records) ids.push_back(r.content), d.push_back(r.dhash), p.push_back(r.phash);
  Grouped out;
  const auto lists = group_fingerprints(ids, d, p, t, l, [&](std::uint64_t c, std::uint64_t total, std::string_view ph) {
    // The phase arrives as a view, so it is stored as a string of its own that outlives the
    // callback.
    out.progress.emplace_back(c, total, std::string(ph));
  });
  out.exact = Groups(lists.exact.begin(), lists.exact.end());
  out.similar = Groups(lists.similar.begin(), lists.similar.end());
  out.loose = Groups(lists.loose.begin(), lists.loose.end());
  return out;
}

constexpr std::uint64_t kFar = 0x5555555555555555ULL;  // differs from 0 and from ~0 in 32 bits

TEST(SimilarGrouping, PairsAndBuckets) {
  // The low 48 bits are zero, so setting some of them changes the distance but not the bucket,
  // which is the top 16 bits: 0x3F adds 6 differing bits, 0x7F adds 7.
  const std::uint64_t base = 0x1234000000000000ULL;
  const struct {
    const char* name;
    std::vector<std::uint64_t> hashes;
    std::uint32_t limit;
    Groups want;  // groups of two or more
  } cases[] = {
      {"distance equal to the limit", {base, base | 0x3F}, 6, {{0, 1}}},
      {"distance one above the limit", {base, base | 0x7F}, 6, {}},
      {"limit 1", {base, base | 1, base | 3}, 1, {{0, 1, 2}}},
      {"only bit 63 differs: buckets 0x8000 apart", {base, base | (std::uint64_t{1} << 63)}, 15, {}},
      {"neighbouring buckets, far pair", {0x1234FFFFFFFFFFFFULL, 0x1235000000000000ULL}, 15, {}},
      {"neighbouring buckets, near pair", {0x12340000000000F0ULL, 0x1235000000000000ULL}, 6, {{0, 1}}},
      {"bucket 0xFFFF with 0x0000, far pair", {0xFFFF000000000000ULL, 0x0000000000000000ULL}, 15, {}},
      {"bucket 0xFFFF pairs with 0x0000, near", {0xFFFF000000000001ULL, 0x0000000000000001ULL}, 16, {{0, 1}}},
      {"buckets two apart never meet", {0x1234000000000000ULL, 0x1236000000000000ULL}, 15, {}},
      {"a chain links through the middle", {base, base | 0x7, base | 0x3F}, 3, {{0, 1, 2}}},
      {"one hash", {base}, 15, {}},
  };
  // A pair needs both a small distance and equal or adjacent buckets. 0x1234... and 0x1236...
  // differ in a single bit but stay apart, while the near pair in 0x1234 and 0x1235 differs in 1 +
  // 4 = 5 bits and joins at limit 6. 0xFFFF and 0x0000 count as adjacent, yet their 16 differing
  // bits need a limit of 16.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> parent(c.hashes.size());
    // Each element must start as its own root before any union.
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    union_near_hashes(parent, c.hashes, c.limit);
    Groups got;
    // Hashes without a partner come back as groups of one and are left out of the comparison.
    for (auto& g : groups_by_root(parent))
      if (g.size() > 1) got.insert(g);
    EXPECT_EQ(got, c.want);
  }
}

TEST(SimilarGrouping, ExactSimilarLooseAndMerge) {
  // These two differ in 8 bits and lie in distant buckets, so records built on a never pair by
  // dHash with records built on b.
  const std::uint64_t a = 0x1111000000000000ULL, b = 0x7777000000000000ULL;
  const struct {
    const char* name;
    std::vector<Record> records;
    Groups exact, similar, loose;
  } cases[] = {
      {"one content with near dHashes: exact only", {{7, a, kFar}, {7, a | 1, 0}}, {{0, 1}}, {}, {}},
      {"a third content near both: a similar group of all three",
       {{7, a, kFar}, {7, a | 1, 0}, {8, a | 2, ~kFar}}, {{0, 1}}, {{0, 1, 2}}, {}},
      {"a pHash group without dHash partner is loose", {{1, a, kFar}, {2, b, kFar | 1}}, {}, {}, {{0, 1}}},
      {"a pHash group of one content merges nothing", {{3, a, kFar}, {3, b, kFar}}, {{0, 1}}, {}, {}},
      {"dHash {0,1,2} and pHash {2,3}: one similar group",
       {{1, a, 0}, {2, a | 1, kFar}, {3, a | 3, 0xF0F0F0F0F0F0F0F0ULL}, {4, b, 0xF0F0F0F0F0F0F0F1ULL}},
       {}, {{0, 1, 2, 3}}, {}},
      {"two pHash groups each widen their own dHash group",
       {{1, a, 0}, {2, a | 1, kFar}, {3, b, 0xF0F0F0F0F0F0F0F0ULL}, {4, b | 1, 0x0F0F0F0F0F0F0F0FULL},
        {5, 0x3333000000000000ULL, 0xF0F0F0F0F0F0F0F1ULL}, {6, 0x4444000000000000ULL, kFar ^ 2}},
       {}, {{0, 1, 5}, {2, 3, 4}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits 6 and 10 are those that similar_limits gives without a threshold. kFar is 32 bits
    // from 0, well beyond either, so the pHash links in the rows are just the intended ones. In
    // the last row record 4 joins record 2 and record 5 joins record 1, each at distance 1.
    const auto got = group(c.records, 6, 10);
    EXPECT_EQ(got.exact, c.exact);
    EXPECT_EQ(got.similar, c.similar);
    EXPECT_EQ(got.loose, c.loose);
  }
}

TEST(SimilarGrouping, MergeAcrossTwoDhashGroups) {
  const std::uint64_t a = 0x1111000000000000ULL, b = 0x7777000000000000ULL;
  // dHash groups {0,1} and {2,3}; pHash links 1 with 2 (and 4, a record of no dHash group).
  const std::vector<Record> records = {{1, a, 0x00FF00FF00FF00FFULL}, {2, a | 1, 0xAAAA0000AAAA0000ULL},
                                       {3, b, 0xAAAA0000AAAA0001ULL}, {4, b | 1, 0x0000FFFF0000FFFFULL},
                                       {5, 0x3333000000000000ULL, 0xAAAA0000AAAA0003ULL}};
  const auto got = group(records, 6, 10);
  // A pHash group that touches two dHash groups fuses them and brings along its remaining member,
  // here record 4.
  EXPECT_EQ(got.similar, (Groups{{0, 1, 2, 3, 4}}));
  // The linking pHash group was absorbed by the merge, so it must not be reported a second time as
  // loose.
  EXPECT_TRUE(got.loose.empty());
}

TEST(SimilarGrouping, ProgressSequences) {
  using P = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  const std::string cmp = "類似度計算中", grp = "グループ化中";
  // Without records the total is still 1, not 0. In the comparing phase it is n + 1, and so it is
  // in the grouping phase when there is no pHash group.
  EXPECT_EQ(group({}, 6, 10).progress,
            (std::vector<P>{{0, 1, cmp}, {0, 1, cmp}, {1, 1, cmp}, {1, 1, cmp}, {0, 1, grp}, {1, 1, grp}}));
  EXPECT_EQ(group({{1, 0, 0}}, 6, 10).progress,
            (std::vector<P>{{0, 2, cmp}, {1, 2, cmp}, {2, 2, cmp}, {2, 2, cmp}, {0, 2, grp}, {1, 2, grp}, {2, 2, grp}}));
  // Two loose pHash groups (k = 2): T3 = n + 2, one report per group at the end.
  const auto two = group({{1, 0x1000000000000000ULL, 0}, {2, 0x2000000000000000ULL, 1},
                          {3, 0x3000000000000000ULL, kFar}, {4, 0x4000000000000000ULL, kFar | 1}},
                         6, 10);
  EXPECT_EQ(two.loose.size(), 2u);
  // The count goes from 4 straight to 6 and both closing reports carry 6; reporting 5 after the
  // first group would fail here.
  EXPECT_EQ(two.progress.back(), (P{6, 6, grp}));
  EXPECT_EQ(two.progress[two.progress.size() - 2], (P{6, 6, grp}));
  EXPECT_EQ(two.progress[two.progress.size() - 3], (P{4, 6, grp}));
}

// The first limit is the threshold kept within 1 to 15. The second matches five thirds of it,
// rounded up and kept within 4 to 15: 5 gives 8.33 and so 9, 1 gives 2 and is raised to 4, and 15
// gives 25 and is cut to 15.
TEST(SimilarGrouping, ThresholdLimits) {
  const struct {
    std::optional<std::uint32_t> threshold;
    std::uint32_t t, l;
  } cases[] = {{std::nullopt, 6, 10}, {0, 1, 4}, {1, 1, 4},  {2, 2, 4},  {3, 3, 5},   {4, 4, 7},
               {5, 5, 9},             {7, 7, 12}, {8, 8, 14}, {9, 9, 15}, {15, 15, 15}, {100, 15, 15},
               {4294967295u, 15, 15}};
  for (const auto& c : cases) {
    // 999 is just the label shown for the row without a threshold.
    SCOPED_TRACE(c.threshold.value_or(999));
    EXPECT_EQ(similar_limits(c.threshold), std::pair(c.t, c.l));
  }
}

// Fills in path and size and leaves the other fields at their defaults. The order of the files is
// kept, since some rows below settle a tie by position.
std::vector<FileFingerprint> records_of(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  std::vector<FileFingerprint> out;
  for (const auto& [path, size] : files) {
    FileFingerprint fp;
    fp.path = path;
    fp.size = size;
    out.push_back(fp);
  }
  return out;
}

TEST(SimilarBestImage, Table) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    bool exact;
    std::string best, reason;
  } cases[] = {
      {"exact: the shorter name", {{"D:/p/IMG_1 (2).jpg", 5}, {"D:/p/IMG_1.jpg", 5}}, true, "D:/p/IMG_1.jpg", "同一サイズ・更新日時"},
      {"exact: equal names, the first", {{"/p/b.jpg", 5}, {"/p/a.jpg", 5}}, true, "/p/b.jpg", "同一サイズ・更新日時"},
      {"largest size", {{"/p/a.jpg", 500}, {"/p/b.jpg", 900}, {"/p/c.jpg", 700}}, false, "/p/b.jpg", "容量大"},
      {"shorter name among the largest", {{"/p/a.jpg", 900}, {"/p/bb.jpg", 900}, {"/p/c.jpg", 100}}, false, "/p/a.jpg", "ファイル名が短い"},
      {"all equal: the last", {{"/p/x1.jpg", 900}, {"/p/x2.jpg", 900}}, false, "/p/x2.jpg", "総合"},
      // Characters, not bytes: five Japanese characters are shorter than seven ASCII ones.
      {"a Japanese name counts characters", {{"/p/abcdefg.jpg", 900}, {"/p/写真の一枚.jpg", 900}}, false, "/p/写真の一枚.jpg", "ファイル名が短い"},
      // A name that is not UTF-8 has length 0.
      {"a non-UTF-8 name is the shortest", {{"/p/a.jpg", 900}, {"/p/\xFF\xFE-long-name.jpg", 900}}, false, "/p/\xFF\xFE-long-name.jpg", "ファイル名が短い"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = records_of(c.files);
    MemberList members;
    // Members are indices into records, so this puts the whole row into one group.
    for (std::size_t i = 0; i < records.size(); ++i) members.push_back(i);
    // The last argument selects the rule. On a full tie an exact group keeps the first file, the
    // other kinds the last.
    const auto g = build_similar_group(members, records, c.exact ? "exact" : "similar", c.exact);
    EXPECT_EQ(g.bestImage, c.best);
    EXPECT_EQ(g.bestReason, c.reason);
    // The paths are listed in sorted order, but the best image doesn't follow from that: among
    // equal exact names /p/b.jpg wins because it was given first, although /p/a.jpg sorts before
    // it.
    EXPECT_TRUE(std::is_sorted(g.paths.begin(), g.paths.end()));
  }
  // The request order b, a lists a first; the JSON keys keep their order.
  const auto records = records_of({{"/p/b.jpg", 1}, {"/p/a.jpg", 2}});
  // The ordered type keeps keys as inserted; plain nlohmann::json would sort them by name and hide
  // a change of order.
  nlohmann::ordered_json json;
  to_json(json, build_similar_group({0, 1}, records, "loose", false));
  EXPECT_EQ(json.dump(), R"({"paths":["/p/a.jpg","/p/b.jpg"],"similarityType":"loose","bestImage":"/p/a.jpg","bestReason":"容量大"})");
}

TEST(SimilarBestImage, FileNameChars) {
  const struct {
    std::string path;
    std::size_t want;
  } cases[] = {{"/a/b/c.jpg", 5}, {"c.jpg", 5}, {"/a/写真.jpg", 6}, {"/a/", 1}, {"/", 0}, {"", 0}, {"/a/\xC0\xAF.jpg", 0}};
  // The extension counts, so 写真.jpg has 2 + 4 = 6 characters. A trailing slash is skipped, which
  // leaves "a" for "/a/", and the root and the empty path have no name. The bytes C0 AF are not
  // valid UTF-8, so that whole name counts as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_name_chars(c.path), c.want);
  }
}

}  // namespace
}  // namespace lumora::test
