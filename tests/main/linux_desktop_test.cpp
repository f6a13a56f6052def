// The Linux desktop commands: distribution families and install commands, the compatibility status of
// this machine through the real program, the default video player and the clipboard's browser-mode answer.
#include "main/linux_desktop.hpp"
#include "main/linux_desktop_internal.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/lumora_process.hpp"
#include "support/test_files.hpp"
#include "support/time_scale.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;

// ---------------------------------------------------------------------------
// Distribution families
// ---------------------------------------------------------------------------

TEST(LinuxDesktop, OsReleasePicksTheFamilyTheLabelAndThePrimaryInstallCommand) {
  struct Case {
    const char* name;
    const char* text;
    const char* family;
    const char* label;
    const char* hint_family;  ///< the hint the panel shows first for this family, or "" for none
    const char* manager;      ///< how that hint's command begins
  };
  // The labels show an order of choice: PRETTY_NAME, then NAME with VERSION_ID ("Fedora Linux" and
  // 40 give "Fedora Linux 40"), then NAME alone, then ID, and "Linux" for an empty file. The
  // family comes from ID first and from the words of ID_LIKE after that, which is why Linux Mint
  // is not taken for Ubuntu.
  const Case cases[] = {
      {"Debian 12", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "debianUbuntu", "Debian GNU/Linux 12 (bookworm)", "debian", "sudo apt install "},
      {"Ubuntu", "NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\nID_LIKE=debian\nPRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\n",
       "debianUbuntu", "Ubuntu 24.04.1 LTS", "debian", "sudo apt install "},
      {"Pop!_OS, Ubuntu-like", "NAME=\"Pop!_OS\"\nID=pop\nID_LIKE=\"ubuntu debian\"\n", "debianUbuntu", "Pop!_OS",
       "debian", "sudo apt install "},
      {"Linux Mint: ID before ID_LIKE", "NAME=\"Linux Mint\"\nVERSION_ID=\"21.3\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n",
       "linuxMint", "Linux Mint 21.3", "mint", "sudo apt install "},
      {"LMDE", "ID=linuxmint\nID_LIKE=debian\nPRETTY_NAME='LMDE 6 (faye)'\n", "linuxMint", "LMDE 6 (faye)", "mint",
       "sudo apt install "},
      {"Fedora", "NAME=\"Fedora Linux\"\nVERSION_ID=40\nID=fedora\n", "fedora", "Fedora Linux 40", "fedora",
       "sudo dnf install "},
      {"Rocky, RHEL-like", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nNAME=\"Rocky Linux\"\n", "fedora",
       "Rocky Linux", "fedora", "sudo dnf install "},
      {"Arch", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n", "arch", "Arch Linux", "arch",
       "sudo pacman -S --needed "},
      {"Manjaro, Arch-like", "NAME=\"Manjaro Linux\"\nID=manjaro\nID_LIKE=arch\n", "arch", "Manjaro Linux", "arch",
       "sudo pacman -S --needed "},
      {"openSUSE is no family of ours", "NAME=\"openSUSE Tumbleweed\"\nID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n",
       "other", "openSUSE Tumbleweed", "", ""},
      // Hostile or broken files.
      {"empty file", "", "other", "Linux", "", ""},
      {"comments, CRLF, blanks and upper-case ID", "# ID=arch\r\n\r\n  ID=Fedora \r\nNAME=\"F\"\r\n", "fedora", "F",
       "fedora", "sudo dnf install "},
      {"escapes in double quotes", "ID=debian\nPRETTY_NAME=\"A \\\"quoted\\\" \\$name \\\\ x\"\n", "debianUbuntu",
       "A \"quoted\" $name \\ x", "debian", "sudo apt install "},
      {"unclosed quote is skipped", "ID=arch\nPRETTY_NAME=\"never closed\nNAME=Arch\n", "arch", "Arch", "arch",
       "sudo pacman -S --needed "},
      {"only an ID", "ID=gentoo\n", "other", "gentoo", "", ""},
      {"Japanese name", "ID=ubuntu\nPRETTY_NAME=\"日本語 Ubuntu 24.04\"\n", "debianUbuntu", "日本語 Ubuntu 24.04", "debian",
       "sudo apt install "},
  };
  // One missing part is enough to get a command for every family. Which part it is does not matter
  // here, since just the start of the command is compared.
  MissingParts missing;
  missing.gst_libav = true;
  const auto hints = install_hints(missing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OsRelease release = parse_os_release(c.text);
    const std::string family = distro_family(release);
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(distro_label(release), c.label);
    // The panel's rule: "debianUbuntu" shows the "debian" hint, "linuxMint" the "mint" hint.
    const std::string wanted = family == "debianUbuntu" ? "debian" : family == "linuxMint" ? "mint" : family;
    // Points into `hints`, which is made once before the loop and outlives every row.
    const InstallHint* primary = nullptr;
    for (const auto& hint : hints)
      if (hint.family == wanted) primary = &hint;
    // For the family "other" no hint matches, so the panel has none to put first.
    if (*c.hint_family == '\0') {
      EXPECT_EQ(primary, nullptr);
    } else {
      // Has to stop the test on null, because the next checks dereference the pointer.
      ASSERT_NE(primary, nullptr);
      EXPECT_EQ(primary->family, c.hint_family);
      // rfind with position 0 looks at the start of the string alone, so a result of 0 means
      // "begins with".
      EXPECT_EQ(primary->command.rfind(c.manager, 0), 0u) << primary->command;
    }
  }
}

TEST(LinuxDesktop, InstallCommandsNameOnlyTheMissingPackagesOfEachFamily) {
  struct Case {
    const char* name;
    MissingParts missing;
    // Also the command expected for Mint, which uses the same package names. A null pointer marks
    // the row that expects no hints at all.
    const char* debian;
    const char* fedora;
    const char* arch;
  };
  MissingParts none;
  MissingParts libav;
  libav.gst_libav = true;
  MissingParts ffmpeg_and_bad;
  ffmpeg_and_bad.ffmpeg = true;
  ffmpeg_and_bad.gst_bad = true;
  // All five parts are set, so the order of the fields plays no part here.
  MissingParts all{true, true, true, true, true};
  // Whole commands are compared, so the order of the packages counts too: ffmpeg, then base, good,
  // bad and libav, whatever is missing among them.
  const Case cases[] = {
      {"nothing missing: no install section", none, nullptr, nullptr, nullptr},
      {"libav", libav, "sudo apt install gstreamer1.0-libav", "sudo dnf install gstreamer1-plugin-libav",
       "sudo pacman -S --needed gst-libav"},
      {"ffmpeg and bad", ffmpeg_and_bad, "sudo apt install ffmpeg gstreamer1.0-plugins-bad",
       "sudo dnf install ffmpeg-free gstreamer1-plugins-bad-free", "sudo pacman -S --needed ffmpeg gst-plugins-bad"},
      {"everything", all,
       "sudo apt install ffmpeg gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad "
       "gstreamer1.0-libav",
       "sudo dnf install ffmpeg-free gstreamer1-plugins-base gstreamer1-plugins-good gstreamer1-plugins-bad-free "
       "gstreamer1-plugin-libav",
       "sudo pacman -S --needed ffmpeg gst-plugins-base gst-plugins-good gst-plugins-bad gst-libav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hints = install_hints(c.missing);
    if (c.debian == nullptr) {
      EXPECT_TRUE(hints.empty());
      // Leaves the row before the size check below, which would end the whole test on an empty
      // list.
      continue;
    }
    // Guards the indexing that follows. The order debian, mint, fedora, arch is part of what is
    // tested.
    ASSERT_EQ(hints.size(), 4u);
    EXPECT_EQ(hints[0].family, "debian");
    EXPECT_EQ(hints[0].command, c.debian);
    EXPECT_EQ(hints[1].family, "mint");
    EXPECT_EQ(hints[1].command, c.debian);
    EXPECT_EQ(hints[2].family, "fedora");
    EXPECT_EQ(hints[2].command, c.fedora);
    EXPECT_EQ(hints[3].family, "arch");
    EXPECT_EQ(hints[3].command, c.arch);
    for (const auto& hint : hints) EXPECT_FALSE(hint.label.empty());
  }
}

// ---------------------------------------------------------------------------
// The issue rules over probe results
// ---------------------------------------------------------------------------

/// What the probes find on Debian 12 with the package's Depends and Recommends installed: an
/// ffmpeg that lists a HEVC decoder but cannot read the HEIF container, libheif reading the
/// sample in process, every GStreamer set but the ugly one, and browser mode.
LinuxCompatStatus packaged_debian() {
  LinuxCompatStatus s;
  s.distro_family = "debianUbuntu";
  s.ffmpeg.path = "/usr/bin/ffmpeg";
  s.ffmpeg.hevc_heif_decoder_listed = true;
  // ffmpeg's failure is part of the normal state: as long as libheif reads the sample, HEIC can be
  // shown and no issue arises from it.
  s.ffmpeg.heic_convert_test = "failed";
  s.ffmpeg.heic_convert_failure_kind = "decodeFailed";
  s.ffmpeg.heic_probe_sample_format = "heif (ftyp heic)";
  s.libheif.heic_read_test = "success";
  s.libheif.tool_available = true;
  s.libheif.tool_path = "libheif 1.15.1 in this process (libvips heifload)";
  // A reference, so the lines below fill the status itself and not a copy.
  auto& g = s.gstreamer;
  g.gst_inspect_available = true;
  g.discovered_dirs = {"/usr/lib/x86_64-linux-gnu/gstreamer-1.0"};
  g.autoaudiosink = g.plugin_libav = g.plugin_good = g.plugin_bad = g.plugin_base = true;
  g.plugin_ugly = false;
  s.webkit.video_policy = "browser-mode";
  return s;
}

// Each row starts from the healthy packaged_debian status, breaks one thing and lets
// judge_compat_status derive the issues, the overall flag and both kinds of hint. No probe runs
// here, so the rows give the same result on any machine.
TEST(LinuxDesktop, IssuesNameOnlyWhatTheProgramUsesAndLacks) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because no change captures anything; a lambda with
    // captures would not convert to it.
    void (*change)(LinuxCompatStatus&);
    // Compared as a list, so the order in which the issues are reported matters as well.
    std::vector<std::string> issues;
    const char* debian_command;  ///< the Debian install command, or nullptr for no install section
    bool libheif_hint;
  };
  // Changes libheif alone. With ffmpeg already failing in the base status, nothing is left that
  // reads HEIC.
  const auto libheif_fails = [](LinuxCompatStatus& s) {
    s.libheif.heic_read_test = "failed";
    s.libheif.heic_read_detail = "Unsupported feature: Unsupported codec";
  };
  // The libheif hint needs three things at once: a sample that is HEIF, an ffmpeg whose conversion
  // failed, and a libheif that failed too. Take one away, as in the rows with no ffmpeg, a skipped
  // test or an "ftyp isom" sample, and it stays hidden although issues are reported.
  const Case cases[] = {
      {"the package's Depends and Recommends: HEIC through libheif, no ugly set", [](LinuxCompatStatus&) {}, {},
       nullptr, false},
      {"the ugly set present changes nothing", [](LinuxCompatStatus& s) { s.gstreamer.plugin_ugly = true; }, {},
       nullptr, false},
      {"an ffmpeg that reads HEIC itself", [](LinuxCompatStatus& s) { s.ffmpeg.heic_convert_test = "success"; }, {},
       nullptr, false},
      {"an ffmpeg without HEVC decoder while libheif reads HEIC",
       [](LinuxCompatStatus& s) {
         // Without the HEVC decoder ffmpeg cannot convert either, but a libheif that reads the
         // sample makes both facts harmless: the row expects no issue.
         s.ffmpeg.hevc_heif_decoder_listed = false;
         s.ffmpeg.heic_convert_failure_kind = "codecUnavailable";
       },
       {}, nullptr, false},
      {"no ffmpeg", [](LinuxCompatStatus& s) { s.ffmpeg = FfmpegStatus{}; }, {"ffmpeg_missing"}, "sudo apt install ffmpeg",
       false},
      {"no libav set", [](LinuxCompatStatus& s) { s.gstreamer.plugin_libav = false; }, {"gst_libav"},
       "sudo apt install gstreamer1.0-libav", false},
      {"no good set and no audio sink",
       [](LinuxCompatStatus& s) { s.gstreamer.plugin_good = s.gstreamer.autoaudiosink = false; },
       {"gst_autoaudiosink", "gst_plugins_good"}, "sudo apt install gstreamer1.0-plugins-good", false},
      {"libheif fails where ffmpeg fails: HEIC cannot be shown",
       libheif_fails,
       {"ffmpeg_heic_convert_failed", "ffmpeg_heic_optional_libheif"}, nullptr, true},
      {"libheif cannot be opened where ffmpeg reads HEIC: the EXIF still needs it",
       [](LinuxCompatStatus& s) {
         s.ffmpeg.heic_convert_test = "success";
         // A successful conversion has no failure kind, so the one from the base status is cleared
         // along with it.
         s.ffmpeg.heic_convert_failure_kind.reset();
         s.libheif.heic_read_test = "failed";
         s.libheif.tool_available = false;
         s.libheif.tool_path = "libheif.so.1: cannot open shared object file";
       },
       {"ffmpeg_heic_optional_libheif"}, nullptr, false},
      {"neither ffmpeg nor libheif",
       [](LinuxCompatStatus& s) {
         // Resets everything ffmpeg reported, the failed conversion included. That leaves
         // ffmpeg_missing as the one ffmpeg issue, not a list of follow-up complaints.
         s.ffmpeg = FfmpegStatus{};
         s.libheif.heic_read_test = "failed";
       },
       {"ffmpeg_missing", "ffmpeg_heic_optional_libheif"}, "sudo apt install ffmpeg", false},
      {"an ffmpeg without HEVC decoder and a failing libheif",
       [](LinuxCompatStatus& s) {
         // The same ffmpeg as in the earlier row, now with nothing to fall back on: the missing
         // decoder and the failed conversion are both reported.
         s.ffmpeg.hevc_heif_decoder_listed = false;
         s.ffmpeg.heic_convert_failure_kind = "codecUnavailable";
         s.libheif.heic_read_test = "failed";
       },
       {"ffmpeg_heic_decode", "ffmpeg_heic_convert_failed", "ffmpeg_heic_optional_libheif"}, nullptr, true},
      {"no sample could be made: neither read is known",
       [](LinuxCompatStatus& s) {
         // A test that did not take place counts as unverified, not as failed. The libheif issue
         // still appears, since its read was not confirmed either.
         s.ffmpeg.heic_convert_test = "skipped";
         s.ffmpeg.heic_convert_failure_kind = "sampleMissing";
         s.ffmpeg.heic_probe_sample_format.reset();
         s.libheif.heic_read_test = "skipped";
       },
       {"ffmpeg_heic_convert_unverified", "ffmpeg_heic_optional_libheif"}, nullptr, false},
      {"a sample that is not HEIF and a failing libheif",
       [](LinuxCompatStatus& s) {
         // The test result stays "failed" from the base status; the failure kind moves the blame
         // from ffmpeg to the sample and selects another issue.
         s.ffmpeg.heic_convert_failure_kind = "sampleInvalid";
         s.ffmpeg.heic_probe_sample_format = "ftyp isom";
         s.libheif.heic_read_test = "failed";
       },
       {"ffmpeg_heic_convert_sample_invalid", "ffmpeg_heic_optional_libheif"}, nullptr, false},
      {"GStreamer's registry unreadable",
       [](LinuxCompatStatus& s) { s.gstreamer = GstStatus{}; },
       {"gst_inspect_missing"},
       "sudo apt install gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav",
       false},
      {"a web view in safe-page mode", [](LinuxCompatStatus& s) { s.webkit.video_policy = "safe-page"; },
       {"webkit_safe_page_black_video_risk"}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh status for every row, otherwise the changes of earlier rows would pile up.
    LinuxCompatStatus status = packaged_debian();
    c.change(status);
    judge_compat_status(status);
    EXPECT_EQ(status.issues, c.issues);
    EXPECT_EQ(status.ok, c.issues.empty());
    // Issues do not imply an install section: the row where only libheif fails reports two issues
    // and still expects no package command.
    if (c.debian_command == nullptr) {
      EXPECT_TRUE(status.install_hints.empty());
    } else {
      ASSERT_FALSE(status.install_hints.empty());
      EXPECT_EQ(status.install_hints[0].family, "debian");
      EXPECT_EQ(status.install_hints[0].command, c.debian_command);
    }
    EXPECT_EQ(status.heic_fallback_hint.show, c.libheif_hint);
    // The command is filled in for every row, shown or not; `show` alone decides whether the panel
    // offers it.
    EXPECT_EQ(status.heic_fallback_hint.command, std::optional<std::string>(std::string(kLibheifInstallCommand)));
  }
}

// ---------------------------------------------------------------------------
// The compatibility status of this machine, through the real program
// ---------------------------------------------------------------------------


/// The answer as the page receives it: object keys in the order they were sent.
nlohmann::ordered_json compat_status(test::IpcClient& ipc, bool refresh) {
  // Sent and awaited separately to allow 90 seconds, because this command runs the real probes, a
  // trial conversion by ffmpeg among them.
  auto answer = ipc.wait(ipc.send("get_linux_compat_status", {{"refresh", refresh}}), std::chrono::seconds(90));
  EXPECT_TRUE(answer.ok) << answer.error;
  // A fatal assertion is not possible in a function that returns a value. The failure is noted
  // above, and the null returned here lets a caller notice that there is no status.
  if (!answer.ok) return nullptr;
  // The frame is parsed a second time because the answer's own value is plain nlohmann::json,
  // which sorts its keys.
  return nlohmann::ordered_json::parse(answer.frame)["ok"];
}

// Compares whole strings, so an issue name does not match a longer one that begins with it. An
// empty or null list contains nothing.
bool contains(const nlohmann::ordered_json& list, const char* item) {
  for (const auto& entry : list)
    if (entry == item) return true;
  return false;
}

// What the panel says of the window's video drawing follows how the window draws.
TEST(LinuxDesktop, TheVideoPolicyFollowsCompositingAndSoftwareOpenGl) {
  struct Case {
    bool compositing, software;
    const char* policy;
  };
  // Compositing decides first: without it the answer is "safe-page" whether OpenGL is done in
  // software or not. Software OpenGL matters just between the two modes with compositing.
  const Case cases[] = {
      {true, false, "video-accel"},
      {true, true, "software-gl"},
      {false, false, "safe-page"},
      {false, true, "safe-page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + (c.software ? " (software OpenGL)" : ""));
    EXPECT_EQ(linux_desktop::video_policy(c.compositing, c.software), c.policy);
  }
}

// Holds on a machine set up like the package expects, with an ffmpeg that lists a HEVC decoder but
// cannot open HEIF. An ffmpeg that converts the sample would fail the checks on heicConvertTest
// here although the program is right. The GStreamer part adapts to what is installed.
TEST(LinuxDesktop, CompatStatusReportsThisMachineTruthfully) {
  auto process = test::LumoraProcess::start();
  auto ipc = test::IpcClient::connect(*process);
  // Taken before the request, so a probedAtMs at or after it shows that the probes ran for this
  // call and were not stamped earlier. Both sides read the same system clock, in milliseconds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto status = compat_status(*ipc, false);
  // Stops here when the command failed and compat_status returned null; the lookups below need an
  // object.
  ASSERT_TRUE(status.is_object());

  // The panel's keys, in its order.
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "probedAtMs", "distroLabel", "appimage", "distroFamily", "issues",
                                            "ffmpeg", "libheif", "heicFallbackHint", "gstreamer", "webkit",
                                            "installHints"}));
  EXPECT_GE(status["probedAtMs"].get<long long>(), before);
  // The test reads the same file with the same parser, so this checks that the program reports
  // this machine. Whether the parser is right is the business of the table test above.
  const OsRelease release = parse_os_release(read_file("/etc/os-release"));
  EXPECT_EQ(status["distroFamily"], distro_family(release));
  EXPECT_EQ(status["distroLabel"], distro_label(release));
  EXPECT_EQ(status["appimage"], false);

  // ffmpeg: found with its version; Debian's 5.1 lists a HEVC decoder but cannot read the HEIF container.
  const auto& ffmpeg = status["ffmpeg"];
  // Fatal, because reading a null path as a string below would throw.
  ASSERT_TRUE(ffmpeg["path"].is_string());
  EXPECT_TRUE(fs::is_regular_file(ffmpeg["path"].get<std::string>()));
  EXPECT_TRUE(ffmpeg["source"] == "PATH" || ffmpeg["source"] == "bundled-sidecar") << ffmpeg["source"];
  EXPECT_EQ(ffmpeg["versionLine"].get<std::string>().rfind("ffmpeg version ", 0), 0u) << ffmpeg["versionLine"];
  EXPECT_EQ(ffmpeg["hevcHeifDecoderListed"], true);
  EXPECT_NE(ffmpeg["decodersSummary"].get<std::string>().find("hevc"), std::string::npos);
  EXPECT_EQ(ffmpeg["heicConvertTest"], "failed");
  EXPECT_EQ(ffmpeg["heicConvertFailureKind"], "decodeFailed");
  EXPECT_TRUE(ffmpeg["heicConvertDetail"].is_string());
  EXPECT_EQ(ffmpeg["heicProbeSampleFormat"], "heif (ftyp heic)");
  // The reported path ties three things together: the command that was run names this file, the
  // file lay under the test's own temporary folder, and its folder is gone by now.
  const std::string sample = ffmpeg["heicProbeSample"].get<std::string>();
  EXPECT_NE(ffmpeg["heicConvertCommand"].get<std::string>().find(sample), std::string::npos);
  // The sample was made in a private folder under the program's TMPDIR and is gone afterwards.
  EXPECT_EQ(sample.rfind(process->home().tmp.string() + "/", 0), 0u) << sample;
  EXPECT_FALSE(fs::exists(fs::path(sample).parent_path()));

  // libheif reads what ffmpeg cannot, in this process: that is how HEIC is shown here, and no issue.
  EXPECT_EQ(status["libheif"]["heicReadTest"], "success");
  EXPECT_EQ(status["libheif"]["toolAvailable"], true);
  const std::string decoder = status["libheif"]["toolPath"];
  // Start and end are compared separately, as the version between them depends on the installed
  // library.
  EXPECT_TRUE(decoder.starts_with("libheif 1.") && decoder.ends_with(" in this process (libvips heifload)")) << decoder;
  // The failed ffmpeg conversion checked above must leave no trace among the issues, neither as an
  // error nor as a note that libheif stepped in.
  for (const char* issue : {"ffmpeg_missing", "ffmpeg_heic_convert_failed", "ffmpeg_heic_optional_libheif",
                            "heic_libheif_fallback_active"})
    EXPECT_FALSE(contains(status["issues"], issue)) << issue;
  EXPECT_EQ(status["heicFallbackHint"]["show"], false);
  // Both of these gates are open, yet the hint is not shown: libheif's success is what holds it
  // back.
  EXPECT_EQ(status["heicFallbackHint"]["gates"]["testFailed"], true);
  EXPECT_EQ(status["heicFallbackHint"]["gates"]["sampleHeif"], true);

  // GStreamer: every set is reported as present exactly when its plug-in files are in the registry's folders.
  const auto& gst = status["gstreamer"];
  ASSERT_EQ(gst["gstInspectAvailable"], true) << gst["registry"];
  ASSERT_FALSE(gst["discoveredDirs"].empty());
  // One hit in any of the registry's folders is enough, since a system can spread its plug-ins
  // over several.
  auto plugin_file = [&](const char* file) {
    for (const auto& dir : gst["discoveredDirs"])
      if (fs::exists(fs::path(dir.get<std::string>()) / file)) return true;
    return false;
  };
  struct Set {
    const char* key;
    // A set counts as present when all of these files are found. "pluginGood" without its Matroska
    // file, for example, counts as missing.
    std::vector<const char*> files;
    const char* issue;
    bool used;  ///< the web view plays the program's video types with it
  };
  const Set sets[] = {
      {"pluginBase", {"libgstplayback.so", "libgstapp.so"}, "gst_plugins_base", true},
      {"pluginGood", {"libgstisomp4.so", "libgstmatroska.so", "libgstvpx.so"}, "gst_plugins_good", true},
      {"autoaudiosink", {"libgstautodetect.so"}, "gst_autoaudiosink", true},
      {"pluginBad", {"libgstvideoparsersbad.so"}, "gst_plugins_bad", true},
      {"pluginUgly", {"libgstmpeg2dec.so"}, "gst_plugins_ugly", false},
      {"pluginLibav", {"libgstlibav.so"}, "gst_libav", true},
  };
  // Remembers whether a set the program uses is absent; the checks on the install section and the
  // empty issue list below depend on it.
  bool anything_missing = false;
  for (const auto& set : sets) {
    SCOPED_TRACE(set.key);
    bool present = true;
    for (const char* file : set.files) present = present && plugin_file(file);
    EXPECT_EQ(gst[set.key], present);
    // The flag tells the truth about every set, but an issue is raised just for those in use. An
    // absent ugly set gives pluginUgly false and no gst_plugins_ugly.
    EXPECT_EQ(contains(status["issues"], set.issue), set.used && !present);
    anything_missing = anything_missing || (set.used && !present);
  }
  // The install section follows what is missing: the libav package is named exactly when libav is missing.
  EXPECT_EQ(status["installHints"].empty(), !anything_missing);
  for (const auto& hint : status["installHints"]) {
    // Package names differ between families, so the search for this one makes sense in the Debian
    // command alone.
    if (hint["family"] == "debian") {
      EXPECT_EQ(hint["command"].get<std::string>().find("gstreamer1.0-libav") != std::string::npos,
                gst["pluginLibav"] == false);
    }
  }
  // Any issue makes the overall line a warning; with what the package installs and recommends
  // there is none.
  EXPECT_EQ(status["ok"], status["issues"].empty());
  // Compared with an empty array, not just for emptiness, so a null in its place would fail.
  if (!anything_missing) EXPECT_EQ(status["issues"], nlohmann::ordered_json::array());

  // Browser mode: the engine's version, no web view of this process.
  const auto& webkit = status["webkit"];
  const std::string version = webkit["webkit2gtkVersion"];
  // Two dots mean a version of three parts. The numbers themselves depend on the installed engine.
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  EXPECT_EQ(webkit["videoPolicy"], "browser-mode");
  EXPECT_FALSE(contains(status["issues"], "webkit_safe_page_black_video_risk"));

  // Without refresh the last status comes back; refresh probes again (a new sample folder).
  const auto again = compat_status(*ipc, false);
  // The same time stamp and the same sample folder show that the stored status was returned. This
  // call has to come before the refresh, which probes anew.
  EXPECT_EQ(again["probedAtMs"], status["probedAtMs"]);
  EXPECT_EQ(again["ffmpeg"]["heicProbeSample"], status["ffmpeg"]["heicProbeSample"]);
  const auto fresh = compat_status(*ipc, true);
  EXPECT_NE(fresh["ffmpeg"]["heicProbeSample"], status["ffmpeg"]["heicProbeSample"]);
  // The machine has not changed in between, so a new probe has to come to the same verdict.
  EXPECT_EQ(fresh["issues"], status["issues"]);
}

TEST(LinuxDesktop, CompatStatusWithoutFfmpegSaysSoAndNamesThePackage) {
  // A PATH without ffmpeg (the program's own folder has none either).
  auto process = test::LumoraProcess::start({.env = {{"PATH", "/nonexistent-lumora-bin"}}});
  auto ipc = test::IpcClient::connect(*process);
  const auto status = compat_status(*ipc, false);
  EXPECT_TRUE(status["ffmpeg"]["path"].is_null());
  // A state of its own: "notRun" for want of a program, as opposed to "failed" for a conversion
  // that was tried.
  EXPECT_EQ(status["ffmpeg"]["heicConvertTest"], "notRun");
  EXPECT_TRUE(contains(status["issues"], "ffmpeg_missing"));
  EXPECT_EQ(status["ok"], false);
  // libheif is used within the process and needs nothing from PATH, so HEIC still reads. ffmpeg is
  // reported missing all the same.
  EXPECT_EQ(status["libheif"]["heicReadTest"], "success");
  // Without this the loop below would pass on an empty list without checking anything.
  ASSERT_FALSE(status["installHints"].empty());
  for (const auto& hint : status["installHints"]) {
    SCOPED_TRACE(hint["family"].get<std::string>());
    const std::string command = hint["command"];
    // The leading blank makes the name start a word of the command. Fedora's package is called
    // ffmpeg-free, the other families use ffmpeg.
    EXPECT_TRUE(command.find(" ffmpeg") != std::string::npos || command.find(" ffmpeg-free") != std::string::npos)
        << command;
  }
}

// ---------------------------------------------------------------------------
// The default video player and the clipboard
// ---------------------------------------------------------------------------

TEST(LinuxDesktop, OpenVideoExternalRefusesWhatIsNoRegularFile) {
  auto process = test::LumoraProcess::start();
  auto ipc = test::IpcClient::connect(*process);
  // A folder with the name of a video, so that the ending alone cannot get it past the check for a
  // regular file.
  const fs::path folder = process->home().home / "clips.mp4";
  fs::create_directories(folder);
  const std::string missing = (process->home().home / "missing.mp4").string();
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // An empty path is reported as a file not found, so the message ends after the colon and its
  // blank. A missing key is a different case and gets the general message about arguments.
  const Case cases[] = {
      {"missing file", {{"path", missing}}, "open_video_external: file not found: " + missing},
      {"folder", {{"path", folder.string()}}, "open_video_external: not a regular file: " + folder.string()},
      {"empty path", {{"path", ""}}, "open_video_external: file not found: "},
      {"no path", json::object(),
       "invalid args `path` for command `open_video_external`: command open_video_external missing required key path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ipc->invoke("open_video_external", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.error);
  }
}

TEST(LinuxDesktop, OpenVideoExternalHandsThePathToTheDefaultPlayerAsOneArgument) {
  // Made before the program and handed to it further down, so that the player, its desktop entry
  // and the default are in place when the program starts.
  auto home = std::make_shared<test::TempHome>();
  // A default player of our own for video/mp4: records its arguments.
  const fs::path marker = home->root / "player-args.txt";
  const fs::path player = home->root / "player.sh";
  {
    // The block closes the file at its end. That matters for a script: it must be completely
    // written, and not open for writing, when it is executed.
    std::ofstream script(player);
    // Writes the number of arguments and the first one to a side file and then renames it. The
    // marker thus appears complete in one step, and the test, which waits for it to exist, cannot
    // read half of it.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << marker.string() << ".part' && mv '" << marker.string()
           << ".part' '" << marker.string() << "'\n";
  }
  // A newly written file is not executable; owner_all adds that right.
  fs::permissions(player, fs::perms::owner_all);
  fs::create_directories(home->data / "applications");
  {
    std::ofstream entry(home->data / "applications" / "lumora-test-player.desktop");
    // %f stands for a single file path in a desktop entry, so the launcher has to pass the name as
    // one argument, blanks and quotes included.
    entry << "[Desktop Entry]\nType=Application\nName=Test player\nExec=" << player.string()
          << " %f\nMimeType=video/mp4;\n";
  }
  {
    // Makes the entry above the default for video/mp4 within this home; the settings of the user
    // who runs the tests stay out of it.
    std::ofstream defaults(home->config / "mimeapps.list");
    defaults << "[Default Applications]\nvideo/mp4=lumora-test-player.desktop\n";
  }
  // A name a shell would take apart; the start of an MP4 file, so its type is plain.
  const fs::path clip = home->home / "clip $(touch pwned) 'a' ;b.mp4";
  {
    std::ofstream out(clip, std::ios::binary);
    // One complete `ftyp` box: the first four bytes hold its length, 0x18 or 24, which is the size
    // of the whole array.
    const char box[] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                        'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
    // Written by size, because the data begins with zero bytes and streaming it as text would stop
    // at once.
    out.write(box, sizeof box);
  }
  // The working directory is the folder checked for "pwned" at the end. If a shell took the name
  // apart, `touch pwned` would be expected to leave its file right there.
  auto process = test::LumoraProcess::start({.home = home, .cwd = home->home});
  auto ipc = test::IpcClient::connect(*process);
  auto answer = ipc->invoke("open_video_external", {{"path", clip.string()}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  // The answer may arrive before the player has run, so the test waits up to ten seconds. The
  // check after it reports a marker that did not appear.
  test::poll_until(std::chrono::seconds(10), std::chrono::milliseconds(50), [&] { return fs::exists(marker); });
  ASSERT_TRUE(fs::exists(marker));
  // The "1" is the argument count: the name came through whole. Split at its blanks it would give
  // a higher number and a shorter first argument.
  EXPECT_EQ(read_file(marker), "1\n" + clip.string() + "\n");
  EXPECT_FALSE(fs::exists(home->home / "pwned"));
}

TEST(LinuxDesktop, ClipboardInBrowserModeSaysWhyItCannot) {
  auto process = test::LumoraProcess::start();
  auto ipc = test::IpcClient::connect(*process);
  auto answer = ipc->invoke("copy_text_to_clipboard", {{"text", "sudo apt install gstreamer1.0-libav"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "copy_text_to_clipboard needs the Lumora window: in browser mode there is no desktop clipboard");
  // Arguments are checked before the lack of a window is: even in browser mode a call without
  // `text` is told about the missing key.
  auto missing = ipc->invoke("copy_text_to_clipboard", json::object());
  EXPECT_EQ(missing.error,
            "invalid args `text` for command `copy_text_to_clipboard`: command copy_text_to_clipboard missing required "
            "key text");
}

}  // namespace
}  // namespace lumora
