// The library commands of the real program over IPC, on a generated profile: the scan and its
// events, hydration from EXIF dates, day groups, the album tree, folder listings, viewer folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "library/packed_reference.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using nlohmann::json;

/// The generated profile: three built-in roots and a data folder (with the thumbnail cache
/// inside it) given through LUMORA_EXTRA_SCAN.
struct Profile {
  // Declared first because members are initialized in declaration order and the four paths below
  // are built from it. It is shared, so the same home can also be handed to the process in its
  // start options.
  std::shared_ptr<TempHome> home = std::make_shared<TempHome>();
  fs::path pictures = home->home / "Pictures";
  fs::path downloads = home->home / "Downloads";
  fs::path onedrive = home->home / "OneDrive";
  fs::path data = home->data / "com.user.lumora";

  // Seven files count as media: a.jpg, b.jpg, c.jpg, clip.MOV, d.png, e.jpg and kept.jpg. Their
  // modification times all differ, so the expected order of the list has no ties. Each time is set
  // after the file's content and EXIF data are written, since writing would move it again.
  Profile() {
    write_jpeg(pictures / "2021" / "a.jpg", {{"Exif.Photo.DateTimeOriginal", "2021:03:04 05:06:07"}});
    set_mtime(pictures / "2021" / "a.jpg", 1700000000);
    // No EXIF data here: hydration has to leave this file's sort time at its modification time,
    // and the debug run expects an error line for it.
    write_jpeg(pictures / "2021" / "b.jpg");
    set_mtime(pictures / "2021" / "b.jpg", 1600000000);
    write_jpeg(pictures / "c.jpg", {{"Exif.Image.DateTime", "2019:05:06 07:08:09"}});
    set_mtime(pictures / "c.jpg", 1650000000);
    write_file(pictures / "clip.MOV", "not really a clip");
    set_mtime(pictures / "clip.MOV", 1690000000);
    write_file(pictures / "notes.txt", "text");
    write_file(home->root / "elsewhere" / "x.jpg");
    // Three kinds of link in a folder that is not OneDrive: to a file, to nothing, and back to the
    // folder itself. The scan must list none of them, and following the last one would lead it
    // round in a circle.
    fs::create_symlink(home->root / "elsewhere" / "x.jpg", pictures / "linked.jpg");
    fs::create_symlink(home->root / "nowhere.jpg", pictures / "dangling.jpg");
    fs::create_symlink(pictures, pictures / "loop");
    write_file(downloads / "d.png", "png?");
    set_mtime(downloads / "d.png", 1500000000);
    write_file(onedrive / "e.jpg", "e");
    set_mtime(onedrive / "e.jpg", 1550000000);
    // Links are followed inside OneDrive, so this dangling one becomes a walk error there, which
    // the debug test looks for in the program's error output.
    fs::create_symlink(home->root / "nowhere", onedrive / "broken");
    // It has a media name but lies in the thumbnail cache, so it would be an eighth entry if the
    // scan did not take the cache out.
    write_file(data / "thumbs" / "ab" / "t.jpg", "thumb");
    write_file(data / "kept.jpg", "kept");
    set_mtime(data / "kept.jpg", 1400000000);
  }

  // The time zone is fixed because EXIF dates carry none and day groups depend on it. Tokyo is
  // nine hours ahead of UTC all year, which the expected times and days below are worked out with.
  std::map<std::string, std::string> env(bool debug = false) const {
    std::map<std::string, std::string> out = {{"TZ", "Asia/Tokyo"}, {"LUMORA_EXTRA_SCAN", data.string()}};
    if (debug) out["LUMORA_DEBUG"] = "1";
    return out;
  }
  /// The roots in their expected order: by key length, then by bytes.
  std::vector<std::string> roots() const {
    std::vector<std::string> out = {pictures.string(), downloads.string(), onedrive.string(), data.string()};
    // Pictures and OneDrive have paths of equal length, so the bytes decide and OneDrive comes
    // first; Downloads is one character longer and comes after both.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
    return out;
  }
};

// Collects one text member of each list item, in list order, so comparing the result also checks
// the order. A missing key or a value that is not text throws and fails the test.
std::vector<std::string> field(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.at(key).get<std::string>());
  return out;
}

// The tests share one running program and one scan, made before the first of them. They also share
// its state: hydration changes sort times and list order, so the test that expects the list as
// scanned has to stay ahead of the hydration test.
class LibraryIpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    profile = new Profile();
    process = LumoraProcess::start({.env = profile->env(), .home = profile->home}).release();
    ipc = IpcClient::connect(*process).release();
    // The events are subscribed to before the scan is sent; otherwise those sent early in the scan
    // could be missed and the progress check would come up short.
    for (const char* e : {"scan_progress", "scan_complete", "timeline_hydrated"}) ASSERT_TRUE(ipc->listen(e));
    scan = ipc->wait(ipc->send("scan_all_images"), 30s);
  }
  // Deletes in the reverse order of creation: the client uses the process, and the process works
  // on the profile's folders.
  static void TearDownTestSuite() {
    delete ipc;
    delete process;
    delete profile;
  }
  static inline Profile* profile = nullptr;
  static inline LumoraProcess* process = nullptr;
  static inline IpcClient* ipc = nullptr;
  // The answer to the one scan. Each test asserts that it succeeded before relying on the list it
  // filled.
  static inline IpcClient::Answer scan;
};

TEST_F(LibraryIpc, ScanEventsInOrderAndTheNewList) {
  ASSERT_TRUE(scan.ok) << scan.error;
  EXPECT_EQ(scan.value, 7);
  auto roots = ipc->invoke("get_effective_scan_roots");
  ASSERT_TRUE(roots.ok);
  EXPECT_EQ(roots.value.get<std::vector<std::string>>(), profile->roots());

  // "scan_complete" comes after every "scan_progress": once it is here, they are all queued
  const auto complete = ipc->next_event("scan_complete", 0s);
  ASSERT_TRUE(complete);
  EXPECT_EQ(*complete, 7);
  // A wait of 0s takes only what is already queued, so the loop ends at the first empty answer
  // instead of waiting for more.
  std::vector<std::string> progress;
  while (auto e = ipc->next_event("scan_progress", 0s)) progress.push_back(e->get<std::string>());
  // One text per root, in the order of the roots, each naming only the last part of the path: the
  // data folder appears as com.user.lumora.
  std::vector<std::string> expected;
  for (const auto& root : profile->roots()) expected.push_back(fs::path(root).filename().string() + "をスキャン中...");
  EXPECT_EQ(progress, expected);

  const auto all = ipc->invoke("get_all_images");
  ASSERT_TRUE(all.ok);
  // newest modification first; no text file, no link, nothing of the thumbnail cache
  EXPECT_THAT(field(all.value, "name"), ElementsAre("a.jpg", "clip.MOV", "c.jpg", "b.jpg", "e.jpg", "d.png", "kept.jpg"));
  const auto a = (profile->pictures / "2021" / "a.jpg").string();
  // Compared with the raw frame, because a parsed object would no longer show the order of the
  // keys. The sort time still equals the modification time although a.jpg has an EXIF date: the
  // scan alone does not apply it.
  EXPECT_THAT(all.frame, HasSubstr(R"({"path":")" + a + R"(","name":"a.jpg","modified":1700000000,"size":)" +
                                   std::to_string(fs::file_size(a)) + R"(,"timeline_sort_ts":1700000000})"));
}

// The command answers null and the end of the work is told by an event, so the list is read only
// after that event has arrived.
TEST_F(LibraryIpc, HydrationAndDayGroups) {
  ASSERT_TRUE(scan.ok);
  const auto started = ipc->invoke("hydrate_timeline_sort_timestamps");
  ASSERT_TRUE(started.ok);
  EXPECT_TRUE(started.value.is_null());
  const auto done = ipc->next_event("timeline_hydrated", 20s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->is_null());

  const auto all = ipc->invoke("get_all_images");
  ASSERT_TRUE(all.ok);
  // Compared with the order after the scan, a.jpg drops behind clip.MOV, since its date goes from
  // 2023 to 2021, and c.jpg drops behind b.jpg, since its date goes from 2022 to 2019.
  EXPECT_THAT(field(all.value, "name"), ElementsAre("clip.MOV", "a.jpg", "b.jpg", "c.jpg", "e.jpg", "d.png", "kept.jpg"));
  // The EXIF time 05:06:07 on 4 March is Tokyo time; nine hours less is 20:06:07 on 3 March in
  // UTC. The modification time stays as it was.
  EXPECT_EQ(all.value[1]["timeline_sort_ts"], utc_seconds(2021, 3, 3, 20, 6, 7));
  EXPECT_EQ(all.value[1]["modified"], 1700000000);
  // This file has only Exif.Image.DateTime, which therefore serves when DateTimeOriginal is
  // absent: 07:08:09 on 6 May becomes 22:08:09 on 5 May in UTC.
  EXPECT_EQ(all.value[3]["timeline_sort_ts"], utc_seconds(2019, 5, 5, 22, 8, 9));

  const auto groups = ipc->invoke("get_date_groups", {{"query", json::object()}});
  ASSERT_TRUE(groups.ok) << groups.error;
  // Days are those of the local zone, not of UTC. The time of e.jpg, 1550000000, is 19:33:20 on 12
  // February in UTC but 04:33:20 on the 13th in Tokyo; kept.jpg moves from 13 to 14 May in the
  // same way.
  EXPECT_THAT(field(groups.value, "date"), ElementsAre("2023/07/22", "2021/03/04", "2020/09/13", "2019/05/06",
                                                       "2019/02/13", "2017/07/14", "2014/05/14"));
  EXPECT_EQ(groups.value[1], json({{"date", "2021/03/04"},
                                   {"paths", {(profile->pictures / "2021" / "a.jpg").string()}},
                                   {"total", 1}}));

  // An empty error text stands for a call that must succeed. Those calls must also give the same
  // groups as the empty query, so neither a thumbnail size, a null one nor an unknown key changes
  // the result.
  const struct {
    json args;
    const char* error;
  } cases[] = {
      {{{"query", {{"thumbSize", 240}}}}, ""},
      {{{"query", {{"thumbSize", nullptr}, {"other", "ignored"}}}}, ""},
      {json::object(), "invalid args `query` for command `get_date_groups`: command get_date_groups missing required key query"},
      {{{"query", {{"thumbSize", -1}}}}, "invalid args `query` for command `get_date_groups`: invalid value: integer `-1`, expected u32"},
      {{{"query", {{"thumbSize", 1.5}}}}, "invalid args `query` for command `get_date_groups`: invalid type: floating point `1.5`, expected u32"},
      {{{"query", "x"}}, "invalid args `query` for command `get_date_groups`: invalid type: string \"x\", expected struct DateGroupsQuery"},
  };
  for (const auto& c : cases) {
    const auto answer = ipc->invoke("get_date_groups", c.args);
    EXPECT_EQ(answer.error, c.error) << c.args.dump();
    if (answer.ok) {
      EXPECT_EQ(answer.value, groups.value) << c.args.dump();
    }
  }
}

// Checks that the packed form is sent only for a literal true, and that unpacking it gives back
// exactly the plain answer.
TEST_F(LibraryIpc, PackedAnswersGoOnlyToCallsThatAskAndStandForTheSameValue) {
  ASSERT_TRUE(scan.ok);
  const auto folder = (profile->pictures / "2021").string();
  const struct {
    const char* cmd;
    json args;
  } lists[] = {
      {"get_all_images", json::object()},
      {"get_date_groups", {{"query", {{"thumbSize", 180}}}}},
      {"get_images_in_folder", {{"folder", folder}}},
      {"get_images_directly_in_folder", {{"folder", folder}}},
  };
  // These calls are written by hand, so their ids are counted here; the first one sent is 900001.
  std::uint64_t id = 900000;
  // Sends a call with a `packed` member of any JSON type, or without that member when the value is
  // null. It captures the id by reference, so after a call the id still names that call.
  const auto raw = [&](const char* cmd, const json& args, const json& packed) {
    json call = {{"id", ++id}, {"cmd", cmd}, {"args", args}};
    if (!packed.is_null()) call["packed"] = packed;
    ipc->send_raw_text(call.dump());
    return ipc->wait(id);
  };
  for (const auto& c : lists) {
    const auto plain = ipc->invoke(c.cmd, c.args);
    ASSERT_TRUE(plain.ok) << c.cmd << ": " << plain.error;
    // Two empty lists would agree without showing anything about the packing of records.
    ASSERT_FALSE(plain.value.empty()) << c.cmd;
    const auto packed = raw(c.cmd, c.args, true);
    // Built after the call, because the call is what raises the id.
    const auto head = "{\"id\":" + std::to_string(id) + ",\"packed\":{";
    // A search that may only start at position 0 finds the text there or not at all, so 0 means
    // that the frame begins with it.
    ASSERT_EQ(packed.frame.rfind(head, 0), 0u) << c.cmd << ": " << packed.frame.substr(0, 80);
    // The ordered type keeps the keys as the frame has them for the unpacking. Going through text
    // afterwards gives the plain type, so the comparison does not depend on key order.
    const auto form = nlohmann::ordered_json::parse(packed.frame).at("packed");
    EXPECT_EQ(json::parse(test::unpack_records(form).dump()), plain.value) << c.cmd;
    // Anything but true asks for the plain form.
    for (const json& other : {json(false), json("yes"), json(1)}) {
      const auto answer = raw(c.cmd, c.args, other);
      EXPECT_TRUE(answer.ok) << c.cmd << " with " << other.dump();
      EXPECT_EQ(answer.value, plain.value) << c.cmd << " with " << other.dump();
    }
  }
  // A command whose answers have no packed form answers as always; so does a refused call.
  const auto roots = raw("get_effective_scan_roots", json::object(), true);
  EXPECT_TRUE(roots.ok) << roots.frame;
  // The required query is left out, so the refusal must arrive as a normal error although the
  // packed form was asked for.
  const auto refused = raw("get_date_groups", json::object(), true);
  EXPECT_THAT(refused.error, HasSubstr("missing required key query"));
}

TEST_F(LibraryIpc, AlbumTreeAndFolderListings) {
  ASSERT_TRUE(scan.ok);
  const auto tree = ipc->invoke("get_folder_tree");
  ASSERT_TRUE(tree.ok) << tree.error;
  // The tree lists its roots purely by bytes, unlike the roots command, which puts shorter paths
  // first; hence the second sort.
  auto sorted_roots = profile->roots();
  std::sort(sorted_roots.begin(), sorted_roots.end());
  EXPECT_EQ(field(tree.value, "path"), sorted_roots);
  for (const auto& node : tree.value) {
    if (node["path"] == profile->pictures.string()) {
      // All four are a.jpg, b.jpg, c.jpg and clip.MOV; the last two lie directly in the folder.
      // The text file and the links are not counted, and the link back to the folder is no child
      // album.
      EXPECT_EQ(node["image_count"], 4);
      EXPECT_EQ(node["direct_image_count"], 2);
      EXPECT_THAT(field(node["children"], "name"), ElementsAre("2021"));
      EXPECT_EQ(node["children"][0]["image_count"], 2);
    } else if (node["path"] == profile->data.string()) {
      EXPECT_EQ(node["image_count"], 1);
      EXPECT_TRUE(node["children"].empty());  // the thumbnail cache is no album
    } else {
      EXPECT_EQ(node["image_count"], 1) << node["path"];
    }
  }

  const auto pictures = profile->pictures.string();
  // Blanks around the folder and a slash at its end must not matter: the same four files come
  // back.
  const auto under = ipc->invoke("get_images_in_folder", {{"folder", " " + pictures + "/ "}});
  ASSERT_TRUE(under.ok);
  EXPECT_EQ(under.value.size(), 4u);
  const auto direct = ipc->invoke("get_images_directly_in_folder", {{"folder", pictures}});
  ASSERT_TRUE(direct.ok);
  EXPECT_EQ(field(direct.value, "name").size(), 2u);
  EXPECT_EQ(ipc->invoke("get_images_in_folder", json::object()).error,
            "invalid args `folder` for command `get_images_in_folder`: command get_images_in_folder missing required key folder");

  EXPECT_EQ(ipc->invoke("path_entry_kind", {{"path", pictures}}).value, "directory");
  EXPECT_EQ(ipc->invoke("path_entry_kind", {{"path", pictures + "/c.jpg"}}).value, "file");
  EXPECT_EQ(ipc->invoke("path_entry_kind", {{"path", pictures + "/dangling.jpg"}}).value, "missing");
  // These two commands look at the disk and follow links, so `loop` is listed as a subfolder
  // although the album tree has no such node. The second one leaves out clip.MOV: it gives images,
  // not videos.
  EXPECT_EQ(ipc->invoke("get_subfolders", {{"folder", pictures}}).value, json({pictures + "/2021", pictures + "/loop"}));
  EXPECT_EQ(ipc->invoke("get_image_paths_in_folder", {{"folder", pictures}}).value,
            json({pictures + "/c.jpg", pictures + "/linked.jpg"}));  // a link to a file counts, a dangling one not
}

TEST_F(LibraryIpc, ViewerFolders) {
  ASSERT_TRUE(scan.ok);
  const auto pictures = profile->pictures.string();
  // the folder is trimmed and `recurse` may be left out
  const auto shallow = ipc->invoke("scan_folder_media_for_viewer", {{"folder", " " + pictures + "/2021 "}});
  ASSERT_TRUE(shallow.ok) << shallow.error;
  EXPECT_THAT(field(shallow.value["entries"], "name"), ElementsAre("a.jpg", "b.jpg"));
  EXPECT_EQ(shallow.value["normalizedFolder"], pictures + "/2021");
  // The key is left out altogether, not sent as an empty list.
  EXPECT_FALSE(shallow.value.contains("shallowPathViolations"));

  const auto deep = ipc->invoke("scan_folder_media_for_viewer", {{"folder", pictures}, {"recurse", true}});
  ASSERT_TRUE(deep.ok);
  EXPECT_EQ(deep.value["entries"].size(), 4u);
  EXPECT_TRUE(deep.value["walkErrors"].empty());  // links are skipped here, not followed

  const auto probe = ipc->invoke("probe_directory_scan_path", {{"folder", pictures + "/"}});
  ASSERT_TRUE(probe.ok);
  // Here the slash at the end is kept.
  EXPECT_EQ(probe.value["normalizedFolder"], pictures + "/");
  EXPECT_EQ(probe.value["rootIsDirAfterResolve"], true);

  const auto nav = ipc->invoke("get_viewer_folder_nav_modal", {{"folder", pictures}});
  ASSERT_TRUE(nav.ok);
  EXPECT_EQ(nav.value["currentFolder"], pictures);
  // The extra parentheses keep the commas between the braces from being read as separators of
  // macro arguments. There is no row for the link `loop`.
  EXPECT_EQ(field(nav.value["rows"], "rowKind"), (std::vector<std::string>{"current", "parent", "subfolder"}));
  EXPECT_EQ(nav.value["rows"][0]["imageCount"], 4);
  EXPECT_EQ(nav.value["rows"][1]["path"], profile->home->home.string());
  // The parent counts Pictures with four files, Downloads with one and OneDrive with one; kept.jpg
  // in the data folder is not among them.
  EXPECT_EQ(nav.value["rows"][1]["imageCount"], 6);
  EXPECT_EQ(nav.value["rows"][2], json({{"rowKind", "subfolder"}, {"label", "2021"}, {"path", pictures + "/2021"}, {"imageCount", 2}}));
}

// Needs a process of its own, because the debug switch is an environment variable given at the
// start and the shared process runs without it.
TEST(LibraryIpcDebug, ScanLinesAndTraces) {
  Profile profile;
  auto process = LumoraProcess::start({.env = profile.env(true), .home = profile.home});
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc->listen("scan_trace"));
  ASSERT_TRUE(ipc->listen("timeline_hydrated"));
  const auto scan = ipc->wait(ipc->send("scan_all_images"), 30s);
  ASSERT_TRUE(scan.ok);
  int traces = 0;
  while (auto e = ipc->next_event("scan_trace", 0s)) {
    EXPECT_THAT(e->get<std::string>(), ::testing::StartsWith("[scan] found file="));
    ++traces;
  }
  // As many as the entries the scan keeps; skipped files and links bring no trace event.
  EXPECT_EQ(traces, 7);
  ASSERT_TRUE(ipc->invoke("hydrate_timeline_sort_timestamps").ok);
  // Hydration has to be over before the error output is read, or its EXIF lines might not be there
  // yet.
  ASSERT_TRUE(ipc->next_event("timeline_hydrated", 20s));

  const auto pictures = profile.pictures.string();
  const std::string err = process->stderr_text();
  // Each line is searched for on its own, so neither their order nor other output between them
  // matters.
  const std::vector<std::string> lines = {
           "[scan_all_images] 4 scan root(s):",
           "[get_scan_dirs] LUMORA_EXTRA_SCAN (semicolon/pipe separated): \"" + profile.data.string() + "\"",
           "[get_scan_dirs] FINAL 4 scan root(s):",
           "[scan] skipped file=" + pictures + " reason=non_file_directory_entry",
           "[scan] skipped file=" + pictures + "/2021 reason=non_file_directory_entry",
           "[scan] skipped file=" + pictures + "/notes.txt reason=not_media_extension",
           "[scan] skipped file=" + pictures + "/dangling.jpg reason=non_file_symlink_entry",
           "[scan] skipped file=" + pictures + "/loop reason=non_file_symlink_entry",
           "[scan] found file=" + pictures + "/c.jpg",
           "[scan] skipped path=? reason=walk_error err=" + (profile.onedrive / "broken").string(),
           "[scan] removed 1 path(s) as under thumb cache (folder=" + profile.data.string() + ")",
           "[EXIF ERROR] path=" + pictures + "/2021/b.jpg",
  };
  for (const auto& line : lines) {
    EXPECT_THAT(err, HasSubstr(line));
  }
  // a.jpg has a readable date, so an error line for it would mean that reading EXIF data failed.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("[EXIF ERROR] path=" + pictures + "/2021/a.jpg")));
}

}  // namespace
}  // namespace lumora::test
