// Video playback through a real `lumora --headless`: preparing a 1 GB faststart MP4 against one
// ffprobe run, ffmpeg reading it through the lumvp route against reading it from disk, the time
// of one 1,024,000-byte range, the program's memory while 8 clients read the file whole, and the
// same video from another file system, whose mirror is a byte copy: its first and later
// preparations, and a command sent meanwhile.
//
//   video_playback_bench [--quick] [--program PATH]
//
// --program PATH measures another build's `lumora` instead of this build's.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/bench_tools.hpp"
#include "support/lumora_process.hpp"
#include "support/raw_http.hpp"

using namespace lumora::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kTargetBytes = 1'000'000'000;
constexpr std::uint64_t kRangeBytes = 1'024'000;

/// The corpus folder: $LUMORA_BENCH_CORPUS, else /tmp/lx/bench-corpus when /tmp/lx exists, else /tmp.
fs::path corpus_dir() {
  if (const char* dir = std::getenv("LUMORA_BENCH_CORPUS"); dir && *dir) return dir;
  if (fs::is_directory("/tmp/lx")) return "/tmp/lx/bench-corpus";
  return fs::temp_directory_path() / "lumora-bench-corpus";
}

/// A faststart H.264 MP4 of about 1 GB: a short high-rate clip repeated by stream copy, so that
/// making it costs one encode of a few seconds. Kept between runs.
fs::path make_video(const fs::path& dir) {
  const fs::path video = dir / "playback-1gb-faststart.mp4";
  std::error_code ec;
  if (fs::file_size(video, ec) >= kTargetBytes && !ec) return video;
  fs::create_directories(dir);
  const fs::path base = dir / "playback-base.mp4";
  std::printf("making %s ...\n", video.c_str());
  std::fflush(stdout);
  run_quiet({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-c:v", "libx264",
             "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", base.string()});
  const auto base_size = fs::file_size(base, ec);
  if (ec || base_size == 0) return {};
  const auto loops = static_cast<int>(kTargetBytes / base_size);
  run_quiet({"ffmpeg", "-y", "-stream_loop", std::to_string(loops), "-i", base.string(), "-c", "copy", "-movflags",
             "+faststart", video.string()});
  fs::remove(base, ec);
  return video;
}

/// The program's resident memory now, from /proc (KiB).
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

std::string request_head(const std::string& method, const std::string& target, const std::string& host,
                         const std::string& cookie, const std::string& extra = {}) {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n" + extra + "\r\n";
}

/// The floor of any HTTP route on this machine: the whole file by sendfile(2) over one loopback
/// connection to a reader that drops what it gets; ms.
double loopback_floor_ms(const fs::path& video) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread reader([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 20);
    while (::recv(c, buffer.data(), buffer.size(), 0) > 0) {
    }
    ::close(c);
  });
  const int out = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int in = ::open(video.c_str(), O_RDONLY);
  const auto start = Clock::now();
  off_t at = 0;
  const auto size = static_cast<off_t>(fs::file_size(video));
  while (at < size && ::sendfile(out, in, &at, static_cast<std::size_t>(size - at)) > 0) {
  }
  ::close(out);
  reader.join();
  const double ms = ms_since(start);
  ::close(in);
  ::close(listener);
  return ms;
}

/// Removes a file when the bench ends, on any road out.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

/// Whether a mirror is being written under the program's data folder: a `.part` file in its
/// video_playback folder.
bool mirror_being_written(const fs::path& data) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".part" && it->path().parent_path().filename() == "video_playback") return true;
  return false;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::optional<fs::path> program;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else {
      std::fprintf(stderr, "usage: video_playback_bench [--quick] [--program PATH]\n");
      return 2;
    }
  }
  const fs::path video = make_video(corpus_dir());
  if (video.empty()) {
    std::fprintf(stderr, "could not make the test video\n");
    return 1;
  }
  const auto size = fs::file_size(video);

  // The program's home on the same file system as the video, so the mirror is a hard link.
  LumoraProcess::Options options;
  auto home = std::make_shared<TempHome>();
  options.home = home;
  options.program = program;
  auto process = LumoraProcess::start(options);
  auto ipc = IpcClient::connect(*process);
  const std::string cookie = session_cookie(*process);
  const std::string host = "127.0.0.1:" + std::to_string(process->port());
  std::printf("video %s, %.2f GB; %u cores\n", video.c_str(), static_cast<double>(size) / 1e9,
              std::thread::hardware_concurrency());

  // 1. prepare_viewer_video_playback against one ffprobe run.
  const int rounds = quick ? 5 : 21;
  std::vector<double> prepare_ms, ffprobe_ms;
  std::string url;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto answer = ipc->wait(ipc->send("prepare_viewer_video_playback", {{"path", video.string()}}), 120s);
    prepare_ms.push_back(ms_since(start));
    if (!answer.ok) {
      std::fprintf(stderr, "prepare failed: %s\n", answer.error.c_str());
      return 1;
    }
    url = answer.value["playbackUrl"].get<std::string>();
    start = Clock::now();
    run_quiet({"ffprobe", "-v", "error", "-show_entries", "format=format_name,format_tags=major_brand,minor_version",
               "-of", "default=noprint_wrappers=1", video.string()});
    ffprobe_ms.push_back(ms_since(start));
  }
  const std::string target = url.substr(url.find("/lumvp/"));
  const double prepare_p50 = percentile(prepare_ms, 0.5), ffprobe_p50 = percentile(ffprobe_ms, 0.5);

  // 2. ffmpeg reading the whole file through the route, against the same from disk: three runs of
  // each in turn (the first disk run also brings the file into the page cache), medians compared.
  std::vector<double> disk_runs, route_runs;
  int route_exit = 0;
  for (int i = 0; i < (quick ? 1 : 3); ++i) {
    auto start = Clock::now();
    run_quiet({"ffmpeg", "-v", "error", "-i", video.string(), "-c", "copy", "-f", "null", "-"});
    disk_runs.push_back(ms_since(start));
    start = Clock::now();
    route_exit |= run_quiet({"ffmpeg", "-v", "error", "-reconnect", "1", "-headers", "Cookie: " + cookie + "\r\n",
                             "-i", url, "-c", "copy", "-f", "null", "-"});
    route_runs.push_back(ms_since(start));
  }
  const double disk_ms = percentile(disk_runs, 0.5), route_ms = percentile(route_runs, 0.5);
  Clock::time_point start;
  const double floor_ms = loopback_floor_ms(video);

  // 3. One 1,024,000-byte range at a time on a kept-alive connection, at random offsets.
  std::vector<double> range_ms;
  {
    RawHttpConnection connection(process->port());
    std::mt19937_64 random(17);
    for (int i = 0; i < (quick ? 50 : 400); ++i) {
      const std::uint64_t first = random() % (size - kRangeBytes);
      start = Clock::now();
      auto reply = connection.send(request_head("GET", target, host, cookie, fmt::format("Range: bytes={}-\r\n", first)), false);
      range_ms.push_back(ms_since(start));
      if (reply.status != 206 || reply.body_size != kRangeBytes) {
        std::fprintf(stderr, "range answer %u with %llu bytes\n", reply.status,
                     static_cast<unsigned long long>(reply.body_size));
        return 1;
      }
    }
  }

  // 3b. The same on a new connection each, as ffmpeg asks (it sends "Connection: close").
  std::vector<double> fresh_ms;
  {
    std::mt19937_64 random(29);
    for (int i = 0; i < (quick ? 50 : 400); ++i) {
      const std::uint64_t first = random() % (size - kRangeBytes);
      start = Clock::now();
      auto reply = raw_http(process->port(),
                            request_head("GET", target, host, cookie,
                                         fmt::format("Range: bytes={}-\r\nConnection: close\r\n", first)),
                            false);
      fresh_ms.push_back(ms_since(start));
      if (reply.status != 206 || reply.body_size != kRangeBytes) return 1;
    }
  }

  // 4. Memory while 8 clients each read the file whole, as a player does: open-ended ranges,
  //    each answered with at most 1,024,000 bytes, asked again from where the last one ended.
  const std::uint64_t idle_kib = rss_kib(process->pid());
  std::atomic<std::uint64_t> peak_kib{idle_kib};
  std::atomic<bool> reading{true};
  std::thread sampler([&] {
    while (reading) {
      peak_kib = std::max<std::uint64_t>(peak_kib, rss_kib(process->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::uint64_t read_bytes = quick ? size / 8 : size;
  std::atomic<std::uint64_t> total{0};
  start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      RawHttpConnection connection(process->port());
      for (std::uint64_t at = 0; at < read_bytes;) {
        auto reply = connection.send(request_head("GET", target, host, cookie, fmt::format("Range: bytes={}-\r\n", at)),
                                     false);
        if (reply.status != 206 || reply.body_size == 0) break;
        at += reply.body_size;
        total += reply.body_size;
      }
    });
  }
  for (auto& t : clients) t.join();
  const double eight_ms = ms_since(start);
  reading = false;
  sampler.join();

  // 5. The same video on another file system than the program's home: a copy in /dev/shm (a
  //    tmpfs), so its mirror is a byte copy. Viewed again and again with a viewing of the disk
  //    video between, each viewing ended as leaving the viewer ends it (all tokens withdrawn): the
  //    first preparation makes the copy, the later ones find it or make it again. While the first
  //    one writes its copy (its `.part` file is there), a cheap sync command on a second
  //    connection, as the page's other calls would be.
  const fs::path shm_video = fs::path("/dev/shm") / fmt::format("lumora-bench-{}.mp4", ::getpid());
  RemovedAtEnd shm_removed{shm_video};
  {
    std::error_code ec;
    fs::copy_file(video, shm_video, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "could not copy the video into /dev/shm: %s\n", ec.message().c_str());
      return 1;
    }
  }
  struct stat shm_st {}, home_st {};
  const bool other_file_system = ::stat(shm_video.c_str(), &shm_st) == 0 && ::stat(home->data.c_str(), &home_st) == 0 &&
                                 shm_st.st_dev != home_st.st_dev;
  auto second = IpcClient::connect(*process);
  ipc->invoke("revoke_lumvp_playback_sessions");
  const int copied_rounds = quick ? 3 : 5;
  std::vector<double> copied_ms;
  double during_copy_ms = 0, sent_after_ms = 0;
  bool sent_during_copy = false;
  for (int i = 0; i < copied_rounds; ++i) {
    start = Clock::now();
    const auto id = ipc->send("prepare_viewer_video_playback", {{"path", shm_video.string()}});
    if (i == 0) {
      while (!(sent_during_copy = mirror_being_written(home->data)) && ms_since(start) < 10'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto sent = Clock::now();
      sent_after_ms = ms_between(start, sent);
      auto answer = second->wait(second->send("load_settings"), 120s);
      during_copy_ms = ms_between(sent, answer.arrived);
      if (!answer.ok) {
        std::fprintf(stderr, "load_settings failed: %s\n", answer.error.c_str());
        return 1;
      }
    }
    auto answer = ipc->wait(id, 120s);
    copied_ms.push_back(ms_between(start, answer.arrived));
    if (!answer.ok) {
      std::fprintf(stderr, "prepare of the copied video failed: %s\n", answer.error.c_str());
      return 1;
    }
    ipc->invoke("revoke_lumvp_playback_sessions");
    if (i + 1 == copied_rounds) break;
    auto other = ipc->wait(ipc->send("prepare_viewer_video_playback", {{"path", video.string()}}), 120s);
    if (!other.ok) {
      std::fprintf(stderr, "prepare of the disk video failed: %s\n", other.error.c_str());
      return 1;
    }
    ipc->invoke("revoke_lumvp_playback_sessions");
  }
  const std::vector<double> later_ms(copied_ms.begin() + 1, copied_ms.end());

  std::printf("\n%-62s %12s %10s\n", "measure", "value", "aim");
  std::printf("%-62s %12.1f\n", "prepare_viewer_video_playback p50, ms", prepare_p50);
  std::printf("%-62s %12.1f\n", "one ffprobe run p50, ms", ffprobe_p50);
  std::printf("%-62s %12.2f %10s\n", "prepare / ffprobe", prepare_p50 / ffprobe_p50, "<= 1.5");
  std::printf("%-62s %12.0f\n", "ffmpeg -c copy -f null from disk, ms", disk_ms);
  std::printf("%-62s %12.0f\n", fmt::format("ffmpeg -reconnect 1 through the route (exit {}), ms", route_exit).c_str(),
              route_ms);
  std::printf("%-62s %12.2f %10s\n", "route / disk", route_ms / disk_ms, "<= 2");
  std::printf("%-62s %12.0f\n", "the file by sendfile over one loopback connection, ms", floor_ms);
  std::printf("%-62s %12.2f\n", "1,024,000-byte range p50, ms", percentile(range_ms, 0.5));
  std::printf("%-62s %12.2f %10s\n", "1,024,000-byte range p95, ms", percentile(range_ms, 0.95), "< 10");
  std::printf("%-62s %12.2f\n", "the same on a new connection each, p50, ms", percentile(fresh_ms, 0.5));
  std::printf("%-62s %12.0f\n", fmt::format("8 clients reading {:.2f} GB each, MB/s in all", read_bytes / 1e9).c_str(),
              static_cast<double>(total) / 1e6 / (eight_ms / 1000));
  std::printf("%-62s %12.1f\n", "resident memory when idle, MiB", idle_kib / 1024.0);
  std::printf("%-62s %12.1f %10s\n", "peak above idle while 8 clients read, MiB",
              (static_cast<double>(peak_kib) - static_cast<double>(idle_kib)) / 1024.0, "< 100 MB");
  std::printf("%-62s %12s\n", "copied video in /dev/shm on another file system than the home",
              other_file_system ? "yes" : "NO");
  std::printf("%-62s %12.1f\n", "copied video, first preparation (the byte copy), ms", copied_ms.front());
  std::printf("%-62s %12.1f\n", fmt::format("copied video, later preparations p50 ({}), ms", later_ms.size()).c_str(),
              percentile(later_ms, 0.5));
  std::printf("%-62s %12.1f\n",
              fmt::format("load_settings, 2nd connection, {:.0f} ms into the copy, ms", sent_after_ms).c_str(),
              during_copy_ms);
  if (!sent_during_copy) std::printf("(no .part file was seen: load_settings was sent after 10 s, not during the copy)\n");
  return 0;
}
