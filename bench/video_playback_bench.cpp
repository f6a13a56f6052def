// Video playback through a real `lumora --headless`: preparing a 1 GB faststart MP4 against one
// ffprobe run, ffmpeg reading it through the lumvp route against reading it from disk, the time
// of one 1,024,000-byte range, and the program's memory while 8 clients read the file whole.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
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
  return 0;
}
