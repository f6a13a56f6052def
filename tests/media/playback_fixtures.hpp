// Shared pieces of the video playback tests: patterned and sparse video files, and one running
// program with its published videos, asked over its socket and by raw HTTP.
#pragma once

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/media_fixtures.hpp"
#include "support/lumora_process.hpp"
#include "support/raw_http.hpp"

namespace lumora::test {

/// Byte `i` of every patterned test video: a repeating pattern that tells offsets apart.
inline char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 7 + i / 251) % 251); }

/// A file of `size` patterned bytes (no still-image signature: it starts with 0x00 0x07).
inline void write_patterned(const fs::path& file, std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i);
  write_text(file, bytes);
}

inline std::string pattern_slice(std::uint64_t first, std::uint64_t last) {
  std::string out;
  for (std::uint64_t i = first; i <= last; ++i) out += pattern_byte(i);
  return out;
}

/// A sparse file of `size` zero bytes.
inline void write_sparse(const fs::path& file, std::uint64_t size) {
  fs::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, size);
}

/// The token of a playback URL.
inline std::string url_token(const std::string& url) { return url.substr(url.rfind('/') + 1); }

/// One program and what the tests ask of it over HTTP and its socket.
class PlaybackProgram {
 public:
  using Env = std::map<std::string, std::string>;
  explicit PlaybackProgram(Env env = {}) {
    LumoraProcess::Options options;
    options.env = std::move(env);
    process_ = LumoraProcess::start(options);
    ipc_ = IpcClient::connect(*process_);
    cookie_ = session_cookie(*process_);
    fs::create_directories(videos());
  }

  LumoraProcess& process() { return *process_; }
  IpcClient& ipc() { return *ipc_; }
  std::uint16_t port() const { return process_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(process_->port()); }
  /// Where the user's videos of a test live.
  fs::path videos() const { return process_->home().home / "Videos"; }
  fs::path mirror_folder() const { return process_->home().data / "com.user.lumora" / "video_playback"; }

  /// prepare_viewer_video_playback; the whole answer.
  IpcClient::Answer prepare(const fs::path& video) {
    return ipc_->wait(ipc_->send("prepare_viewer_video_playback", {{"path", video.string()}}), 60s);
  }
  /// The playback URL of a video; fails the test when the preparation fails.
  std::string publish(const fs::path& video) {
    auto answer = prepare(video);
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.ok ? answer.value["playbackUrl"].get<std::string>() : std::string();
  }
  /// The address of a playback URL on this server ("/lumvp/play/TOKEN").
  std::string target_of(const std::string& url) const { return url.substr(url.find("/lumvp/")); }

  /// A request with the session cookie and the right Host, plus `extra` header lines ("Name: value").
  RawReply request(const std::string& method, const std::string& target, const std::vector<std::string>& extra = {},
                   bool keep_body = true) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie_ +
                       "\r\nConnection: close\r\n";
    for (const auto& line : extra) head += line + "\r\n";
    return raw_http(port(), head + "\r\n", keep_body);
  }
  RawReply get(const std::string& target, std::optional<std::string> range = std::nullopt) {
    return request("GET", target, range ? std::vector<std::string>{"Range: " + *range} : std::vector<std::string>{});
  }

 private:
  std::unique_ptr<LumoraProcess> process_;
  std::unique_ptr<IpcClient> ipc_;
  std::string cookie_;
};

/// The keys of a JSON object in the order the answer frame wrote them.
inline std::vector<std::string> ordered_keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

/// The "ok" value of an answer frame with its key order kept.
inline nlohmann::ordered_json ordered_value(const IpcClient::Answer& answer) {
  return nlohmann::ordered_json::parse(answer.frame)["ok"];
}

}  // namespace lumora::test
