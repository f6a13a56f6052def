// The release feed check: one verified HTTPS GET through libcurl, its JSON read into a LatestRelease.
#include "main/update_check.hpp"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "core/path_keys.hpp"

namespace lumora {
namespace {

struct CurlEasyDelete {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDelete>;

struct CurlSlistDelete {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDelete>;

/// libcurl's global set-up is not thread-safe in every build; do it once, before the first handle.
void curl_global_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

/// The feed may only be fetched over HTTP(S): an address from the environment must not make the
/// check read a local file or speak another protocol.
bool is_http_url(std::string_view url) {
  return starts_with_no_case(url, "https://") || starts_with_no_case(url, "http://");
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read the certificate file {}", path));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read the certificate file {}", path));
  return out.str();
}

/// The certificates to trust: the system's bundle followed by the extra file. libcurl takes a
/// memory bundle in place of its bundle file, so the system's bundle is put in front of the extra
/// certificates; the system's certificate folder stays in use as well.
std::expected<std::string, std::string> trust_bundle(CURL* handle, const std::string& extra_file) {
  auto extra = read_whole_file(extra_file);
  if (!extra) return std::unexpected(extra.error());
  std::string bundle;
  char* system_file = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file != nullptr) {
    if (auto system = read_whole_file(system_file)) bundle = std::move(*system);
  }
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  bundle += *extra;
  return bundle;
}

/// The text of a member that is a JSON string, trimmed; empty otherwise.
std::string string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return std::string(trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

/// The release page is opened in the user's browser: only an https address is handed on.
std::string safe_page_url(std::string url) {
  if (!starts_with_no_case(url, "https://") || url.size() == 8) return {};
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return {};
  return url;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const LatestRelease& release) {
  out = nlohmann::ordered_json::object();
  out["tag_name"] = release.tag_name;
  out["html_url"] = release.html_url;
}

UpdateConfig update_config_from_env() {
  UpdateConfig config;
  if (const char* feed = std::getenv("LUMORA_RELEASE_FEED_URL"); feed != nullptr && *feed != '\0')
    config.latest_release_url = feed;
  if (const char* ca = std::getenv("LUMORA_RELEASE_FEED_CA"); ca != nullptr && *ca != '\0') config.extra_ca_file = ca;
  return config;
}

std::expected<LatestRelease, std::string> parse_latest_release(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("Failed to read JSON: ") + e.what());
  }
  LatestRelease release{string_member(value, "tag_name"), safe_page_url(string_member(value, "html_url"))};
  if (release.tag_name.empty()) return std::unexpected(std::string("missing tag_name"));
  return release;
}

std::expected<LatestRelease, std::string> fetch_latest_release(const UpdateConfig& config) {
  const std::string& url = config.latest_release_url;
  if (!is_http_url(url))
    return std::unexpected(fmt::format("the release feed address must be an http or https URL: {}", url));

  curl_global_once();
  CurlEasy handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("the HTTP client could not be created"));
  CURL* h = handle.get();

  std::string bundle;
  if (config.extra_ca_file) {
    auto made = trust_bundle(h, *config.extra_ca_file);
    if (!made) return std::unexpected(made.error());
    bundle = std::move(*made);
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  CurlSlist headers(curl_slist_append(nullptr, fmt::format("Accept: {}", kReleaseFeedAccept).c_str()));
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUpdateCheckUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may only lead to another https address, never down to plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kUpdateCheckTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return std::unexpected(fmt::format("error sending request for url ({}): {}", url, detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::unexpected(fmt::format("HTTP {}", status));
  return parse_latest_release(body);
}

std::expected<LatestRelease, std::string> check_github_latest_release(shell::App& app) {
  auto done = std::make_shared<std::promise<std::expected<LatestRelease, std::string>>>();
  auto answer = done->get_future();
  app.spawn_blocking([done] {
    try {
      done->set_value(fetch_latest_release(update_config_from_env()));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    return answer.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("update check task: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("update check task: the task ended abnormally"));
  }
}

void register_update_check_commands(CommandTable& table) {
  table.async_waiting("check_github_latest_release", check_github_latest_release, AppParam{});
}

}  // namespace lumora
