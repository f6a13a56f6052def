// find_similar_images and cancel_similar_images through the real program, on a library made in
// the test: copies resized, recompressed, in PNG and WebP, rotated by EXIF, copied with their
// times, unrelated and broken files; the caches, progress, debug lines and cancellation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <set>

#include "similar/similar_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using Json = nlohmann::json;

/// Every payload of the event queued now.
std::vector<Json> drain(IpcClient& ipc, const std::string& event) {
  std::vector<Json> out;
  while (auto e = ipc.next_event(event, std::chrono::milliseconds(0))) out.push_back(*e);
  return out;
}

std::set<std::string> as_set(const Json& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) out.insert(p.get<std::string>());
  return out;
}

/// The library shared by the tests of this file, made once.
struct Library {
  ThumbTempDir dir;
  std::vector<std::string> paths;
  std::string p(const std::string& name) const { return (dir / name).string(); }
  Library() {
    ensure_vips_started();
    // Soft shapes: a picture whose copies stay near after resizing and recompression.
    const vips::VImage scene = scene_image(800, 600, 1).gaussblur(12).cast(VIPS_FORMAT_UCHAR);
    save(scene, dir / "orig.jpg", "[Q=92]");
    set_mtime_s(dir / "orig.jpg", 1700000000);
    save(scene.resize(0.5), dir / "resized.jpg");
    save(scene, dir / "recompressed.jpg", "[Q=45]");
    save(scene, dir / "copy.png");
    save(scene, dir / "copy.webp");
    fs::copy_file(dir / "orig.jpg", dir / "rotated.jpg");
    set_exif_orientation(dir / "rotated.jpg", 6);
    fs::copy_file(dir / "orig.jpg", dir / "cp-p.jpg");
    set_mtime_s(dir / "cp-p.jpg", 1700000000);
    save(noise_image(300, 200), dir / "unrelated.jpg");
    write_bytes(dir / "broken.jpg", fake_jpeg(5000));
    // Same size and second, different pixels: not the same content.
    save(scene_image(120, 90, 2), dir / "twin-a.tif", "[compression=none]");
    save(scene_image(120, 90, 3), dir / "twin-b.tif", "[compression=none]");
    set_mtime_s(dir / "twin-a.tif", 1700000500);
    set_mtime_s(dir / "twin-b.tif", 1700000500);
    fs::create_directory_symlink(dir.path, dir / "linked");
    for (const char* name : {"orig.jpg", "resized.jpg", "recompressed.jpg", "copy.png", "copy.webp", "rotated.jpg",
                             "cp-p.jpg", "unrelated.jpg", "broken.jpg", "twin-a.tif", "twin-b.tif"})
      paths.push_back(p(name));
    paths.push_back((dir / "linked" / "orig.jpg").string());  // the same file again, another spelling
  }
};

const Library& library() {
  static const Library lib;
  return lib;
}

fs::path data_dir(const LumoraProcess& process) { return process.home().data / "com.user.lumora"; }

TEST(SimilarSearchIpc, GroupsProgressCachesAndDebugLines) {
  const Library& lib = library();
  auto process = LumoraProcess::start({.env = {{"LUMORA_DEBUG", "1"}}});
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc->listen("similar-progress"));
  ASSERT_TRUE(ipc->listen("similar-group-found"));

  auto answer = ipc->wait(ipc->send("find_similar_images", {{"paths", lib.paths}}), 60s);
  ASSERT_TRUE(answer.ok) << answer.error;
  // Every group was sent before the answer, in the answer's order, its keys in the reply's order.
  std::vector<Json> events;
  while (auto e = ipc->next_ordered_event("similar-group-found", std::chrono::milliseconds(0))) {
    std::vector<std::string> keys;
    for (const auto& item : e->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"paths", "similarityType", "bestImage", "bestReason"}));
    events.push_back(Json::parse(e->dump()));
  }
  ASSERT_EQ(Json(events), answer.value);
  ASSERT_FALSE(answer.value.empty());
  // The record's keys in their declared order, as they travel.
  const auto key_at = [&](const char* key) { return answer.frame.find(std::string("\"") + key + "\":"); };
  EXPECT_LT(key_at("paths"), key_at("similarityType"));
  EXPECT_LT(key_at("similarityType"), key_at("bestImage"));
  EXPECT_LT(key_at("bestImage"), key_at("bestReason"));

  std::vector<Json> exact, similar;
  std::set<std::string> grouped;
  for (const auto& g : answer.value) {
    ASSERT_EQ(g.size(), 4u);
    (g["similarityType"] == "exact" ? exact : similar).push_back(g);
    for (const auto& p : g["paths"]) grouped.insert(p.get<std::string>());
  }
  // One exact group: the copy with its times; the twins of equal size and second are not exact.
  ASSERT_EQ(exact.size(), 1u) << answer.value.dump();
  EXPECT_EQ(as_set(exact[0]["paths"]), (std::set<std::string>{lib.p("orig.jpg"), lib.p("cp-p.jpg")}));
  EXPECT_EQ(exact[0]["bestImage"], lib.p("orig.jpg"));
  EXPECT_EQ(exact[0]["bestReason"], "同一サイズ・更新日時");
  // The visual copies form one similar group.
  bool found = false;
  for (const auto& g : similar) {
    const auto members = as_set(g["paths"]);
    if (!members.contains(lib.p("orig.jpg"))) continue;
    found = true;
    EXPECT_EQ(g["similarityType"], "similar");
    for (const char* name : {"resized.jpg", "recompressed.jpg", "copy.png", "copy.webp", "cp-p.jpg"})
      EXPECT_TRUE(members.contains(lib.p(name))) << name << " " << g.dump();
    EXPECT_TRUE(members.contains(g["bestImage"].get<std::string>()));
  }
  EXPECT_TRUE(found) << answer.value.dump();
  for (const char* name : {"unrelated.jpg", "broken.jpg"}) EXPECT_FALSE(grouped.contains(lib.p(name))) << name;
  EXPECT_FALSE(grouped.contains((lib.dir / "linked" / "orig.jpg").string()));  // counted once, first spelling

  // Progress: hashing from 0 to N, then the two grouping phases; nothing after the groups.
  std::vector<Json> progress;
  while (auto e = ipc->next_ordered_event("similar-progress", std::chrono::milliseconds(0))) {
    std::vector<std::string> keys;
    for (const auto& item : e->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"current", "total", "phase"}));
    progress.push_back(Json::parse(e->dump()));
  }
  const std::uint64_t n = lib.paths.size();
  ASSERT_GE(progress.size(), 6u);
  EXPECT_EQ(progress.front(), (Json{{"current", 0}, {"total", n}, {"phase", "SHA256計算中"}}));
  std::vector<std::string> phases;
  for (const auto& e : progress)
    if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"SHA256計算中", "類似度計算中", "グループ化中"}));
  EXPECT_EQ(progress.back()["current"], progress.back()["total"]);

  // The debug lines, and compact caches holding one entry per fingerprinted file.
  const std::string err = process->stderr_text();
  EXPECT_NE(err.find("[similar] Total breakdown: sha256="), std::string::npos) << err;
  EXPECT_NE(err.find("ms for " + std::to_string(n) + " images"), std::string::npos) << err;
  for (const char* name : {"dhash_cache.json", "phash_cache.json", "sha256_cache.json"}) {
    const std::string text = read_text(data_dir(*process) / name);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << name;
    EXPECT_EQ(Json::parse(text).size(), 10u) << name;  // 12 paths less the broken one and the second spelling
  }

  // A second search answers from the caches alone, with the same groups.
  const auto again = ipc->wait(ipc->send("find_similar_images", {{"paths", lib.paths}, {"threshold", nullptr}}), 60s);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(std::multiset<Json>(again.value.begin(), again.value.end()),
            std::multiset<Json>(answer.value.begin(), answer.value.end()));

  // Threshold 0 finds no more than the default, 100 no less.
  std::size_t grouped_at[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const auto r = ipc->wait(ipc->send("find_similar_images", {{"paths", lib.paths}, {"threshold", i == 0 ? 0 : 100}}), 60s);
    ASSERT_TRUE(r.ok) << r.error;
    for (const auto& g : r.value)
      if (g["similarityType"] != "exact") grouped_at[i] += g["paths"].size();
  }
  std::size_t grouped_default = 0;
  for (const auto& g : similar) grouped_default += g["paths"].size();
  EXPECT_LE(grouped_at[0], grouped_default);
  EXPECT_GE(grouped_at[1], grouped_default);
}

TEST(SimilarSearchIpc, SmallRequestsAndBadArguments) {
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc->listen("similar-progress"));
  ASSERT_TRUE(ipc->listen("similar-group-found"));

  // No paths: hashing progress (0, 1) and (1, 1), the caches written again with what they held
  // (here in the reader's other forms: spaced, an entry as an array, a member of another name),
  // an empty answer.
  const std::string key_a(64, 'a'), key_b(64, 'b');
  std::string digest_text = "[";
  for (int i = 0; i < 32; ++i) digest_text += (i ? "," : "") + std::to_string(i * 7);
  digest_text += "]";
  const struct {
    const char* name;
    std::string before;
  } held[] = {
      {"dhash_cache.json", "{ \"" + key_a + "\": [11, 1700000000, 500], \"" + key_b + "\": {\"size\": 9, \"hash\": 12, \"mtime\": 0, \"x\": 1} }\n"},
      {"phash_cache.json", "{ \"" + key_a + "\": {\"hash\": 18446744073709551615, \"mtime\": 3, \"size\": 4} }\n"},
      {"sha256_cache.json", "{ \"" + key_b + "\": [" + digest_text + ", 1700000001, 77] }\n"},
  };
  fs::create_directories(data_dir(*process));
  for (const auto& h : held) write_bytes(data_dir(*process) / h.name, h.before);
  auto empty = ipc->invoke("find_similar_images", {{"paths", Json::array()}});
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.value, Json::array());
  auto progress = drain(*ipc, "similar-progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[0], (Json{{"current", 0}, {"total", 1}, {"phase", "SHA256計算中"}}));
  EXPECT_EQ(progress[1], (Json{{"current", 1}, {"total", 1}, {"phase", "SHA256計算中"}}));
  for (const auto& h : held) {
    SCOPED_TRACE(h.name);
    const std::string after = read_text(data_dir(*process) / h.name);
    EXPECT_EQ(after.find_first_of(" \n"), std::string::npos) << after;  // written again, compactly
    if (std::string_view(h.name) == "sha256_cache.json") {
      const auto before = parse_sha256_cache(h.before), now = parse_sha256_cache(after);
      ASSERT_EQ(now.size(), 1u);
      EXPECT_EQ(now.at(key_b).sha256, before.at(key_b).sha256);
      EXPECT_EQ(now.at(key_b).mtime, 1700000001u);
      EXPECT_EQ(now.at(key_b).size, 77u);
    } else {
      const auto before = parse_dhash_cache(h.before), now = parse_dhash_cache(after);
      ASSERT_FALSE(before.empty());
      EXPECT_EQ(now.size(), before.size());
      for (const auto& [key, entry] : before) {
        ASSERT_TRUE(now.contains(key)) << key;
        EXPECT_EQ(now.at(key).hash, entry.hash);
        EXPECT_EQ(now.at(key).mtime, entry.mtime);
        EXPECT_EQ(now.at(key).size, entry.size);
      }
    }
  }

  // 25 paths that cannot be fingerprinted: 0, 10, 20, 25 and 25 once more.
  ThumbTempDir dir;
  std::vector<std::string> missing;
  for (int i = 0; i < 25; ++i) missing.push_back((dir / ("missing-" + std::to_string(i) + ".jpg")).string());
  auto none = ipc->invoke("find_similar_images", {{"paths", missing}});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, Json::array());
  std::multiset<std::uint64_t> currents;
  for (const auto& e : drain(*ipc, "similar-progress"))
    if (e["phase"] == "SHA256計算中") {
      EXPECT_EQ(e["total"], 25);
      currents.insert(e["current"].get<std::uint64_t>());
    }
  EXPECT_EQ(currents, (std::multiset<std::uint64_t>{0, 10, 20, 25, 25}));

  const struct {
    Json args;
    std::string key;
  } cases[] = {
      {Json::object(), "paths"},
      {{{"paths", "one.jpg"}}, "paths"},
      {{{"paths", {1, 2}}}, "paths"},
      {{{"paths", Json::array()}, {"threshold", -1}}, "threshold"},
      {{{"paths", Json::array()}, {"threshold", 1.5}}, "threshold"},
      {{{"paths", Json::array()}, {"threshold", "6"}}, "threshold"},
      {{{"paths", Json::array()}, {"threshold", 4294967296ULL}}, "threshold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = ipc->invoke("find_similar_images", c.args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("invalid args `" + c.key + "` for command `find_similar_images`: ", 0), 0u) << r.error;
  }
  EXPECT_TRUE(drain(*ipc, "similar-progress").empty());  // refused before any work

  // Without LUMORA_DEBUG the search prints none of its "[similar]" lines.
  EXPECT_EQ(process->stderr_text().find("[similar]"), std::string::npos) << process->stderr_text();

  auto phash = ipc->invoke("get_phash", {{"path", (dir / "none.jpg").string()}});
  EXPECT_FALSE(phash.ok);
  EXPECT_EQ(phash.error, "pHash計算失敗");
  auto bad_phash = ipc->invoke("get_phash", {{"path", 5}});
  EXPECT_EQ(bad_phash.error.rfind("invalid args `path` for command `get_phash`: ", 0), 0u) << bad_phash.error;
}

TEST(SimilarSearchIpc, CancelStopsRunningSearchesOnly) {
  const Library& lib = library();
  ThumbTempDir dir;
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) {
    const fs::path file = dir / ("frame-" + std::to_string(i) + ".jpg");
    save(scene_image(320, 240, i % 7).embed(i % 40, 0, 360, 240), file);
    many.push_back(file.string());
  }
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc->listen("similar-progress"));
  ASSERT_TRUE(ipc->listen("similar-group-found"));

  // A cancel while nothing runs does not reach the next search.
  ASSERT_TRUE(ipc->invoke("cancel_similar_images").ok);
  auto small = ipc->invoke("find_similar_images", {{"paths", {lib.p("orig.jpg"), lib.p("cp-p.jpg")}}});
  ASSERT_TRUE(small.ok) << small.error;
  EXPECT_EQ(small.value.size(), 1u);
  drain(*ipc, "similar-progress");
  drain(*ipc, "similar-group-found");

  // Cancel after the first progress of a long search: it answers "SEARCH_CANCELLED", and the
  // work done before the cancel stayed in the caches.
  auto cancel_when_running = [&] {
    for (;;) {
      auto e = ipc->next_event("similar-progress", 30s);
      ASSERT_TRUE(e);
      if ((*e)["current"].get<std::uint64_t>() >= 10) break;
    }
    auto cancel = ipc->invoke("cancel_similar_images");
    ASSERT_TRUE(cancel.ok) << cancel.error;
    EXPECT_TRUE(cancel.value.is_null());
  };
  const auto first_id = ipc->send("find_similar_images", {{"paths", many}});
  cancel_when_running();
  auto first = ipc->wait(first_id, 60s);
  ASSERT_FALSE(first.ok);
  EXPECT_EQ(first.error, "SEARCH_CANCELLED");
  const auto cached = Json::parse(read_text(data_dir(*process) / "dhash_cache.json"));
  EXPECT_GE(cached.size(), 12u);  // the two of the small search and at least ten of this one
  EXPECT_LT(cached.size(), 2 + many.size());
  drain(*ipc, "similar-progress");

  // Again, and a search started right after the cancel: it runs whole, the cancelled one
  // still answers "SEARCH_CANCELLED", and after the cancel answered only the later one speaks.
  const auto long_id = ipc->send("find_similar_images", {{"paths", many}});
  cancel_when_running();
  drain(*ipc, "similar-progress");  // everything sent before the cancel answered
  auto later = ipc->wait(ipc->send("find_similar_images", {{"paths", {lib.p("orig.jpg"), lib.p("cp-p.jpg")}}}), 30s);
  ASSERT_TRUE(later.ok) << later.error;
  EXPECT_EQ(later.value.size(), 1u);
  auto cancelled = ipc->wait(long_id, 60s);
  ASSERT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "SEARCH_CANCELLED");
  for (const auto& e : drain(*ipc, "similar-progress"))
    if (e["phase"] == "SHA256計算中") {
      EXPECT_LE(e["total"].get<std::uint64_t>(), 2u) << e.dump();
    }
  EXPECT_EQ(drain(*ipc, "similar-group-found").size(), 1u);
}

// A search of many cached files (each in its three caches, so nothing is decoded) spends its time
// grouping: every hash shares its top 16 bits, so every pair is compared. A cancel sent once the
// grouping has begun stops it: the answer is "SEARCH_CANCELLED", and after the cancel has
// answered, no progress and no group of that search arrives.
TEST(SimilarSearchIpc, CancelReachesTheGroupingToo) {
  constexpr std::size_t n = 24000;
  ThumbTempDir dir;
  std::vector<std::string> paths;
  DHashCache dhash, phash;
  Sha256Cache content;
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < n; ++i) {
    paths.push_back((dir / ("cached-" + std::to_string(i) + ".jpg")).string());
    write_bytes(paths.back(), "x");
    struct stat st {};
    ASSERT_EQ(::stat(paths.back().c_str(), &st), 0);
    const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    const std::string key = similar_cache_keys(paths.back()).front();
    // Every fourth file has the hashes of the one before: a similar pair.
    const std::uint64_t d = i % 4 == 3 ? dhash.at(similar_cache_keys(paths[i - 1]).front()).hash
                                       : (0xA5A5ULL << 48) | (random() >> 16);
    const std::uint64_t p = i % 4 == 3 ? phash.at(similar_cache_keys(paths[i - 1]).front()).hash
                                       : (0x5A5AULL << 48) | (random() >> 16);
    dhash[key] = {d, mtime, 1};
    phash[key] = {p, mtime, 1};
    content[key] = {content_key_from_metadata(i + 1, 0), mtime, 1};
  }
  auto process = LumoraProcess::start();
  fs::create_directories(data_dir(*process));
  write_bytes(data_dir(*process) / "dhash_cache.json", serialize_dhash_cache(dhash));
  write_bytes(data_dir(*process) / "phash_cache.json", serialize_dhash_cache(phash));
  write_bytes(data_dir(*process) / "sha256_cache.json", serialize_sha256_cache(content));
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc->listen("similar-progress"));
  ASSERT_TRUE(ipc->listen("similar-group-found"));

  const auto search = ipc->send("find_similar_images", {{"paths", paths}, {"threshold", 1}});
  for (;;) {
    auto e = ipc->next_event("similar-progress", 60s);
    ASSERT_TRUE(e) << "no grouping progress";
    if ((*e)["phase"] == "類似度計算中") break;
  }
  auto cancel = ipc->invoke("cancel_similar_images");
  ASSERT_TRUE(cancel.ok) << cancel.error;
  drain(*ipc, "similar-progress");  // everything sent before the cancel answered
  drain(*ipc, "similar-group-found");
  auto answer = ipc->wait(search, 120s);
  ASSERT_FALSE(answer.ok) << "the search ran on to its end: " << answer.value.size() << " groups";
  EXPECT_EQ(answer.error, "SEARCH_CANCELLED");
  EXPECT_TRUE(drain(*ipc, "similar-progress").empty());
  EXPECT_TRUE(drain(*ipc, "similar-group-found").empty());

  // The same library searched whole: the pairs, as groups.
  auto whole = ipc->wait(ipc->send("find_similar_images", {{"paths", paths}, {"threshold", 1}}), 120s);
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(whole.value.size(), n / 4);
}

}  // namespace
}  // namespace lumora::test
