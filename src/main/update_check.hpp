// The check for a newer release on the public release feed.
//
// The check runs only when the user asks for it: one GET of the feed's
// latest-release resource over HTTPS, verified against the system's certificate
// store, answered with the release's tag and page. Nothing is downloaded or
// installed, and nothing is kept between two checks.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lumora {

class CommandTable;
namespace shell {
class App;
}

/// The latest-release resource of the project's repository on the code host's REST interface.
inline constexpr std::string_view kLatestReleaseUrl = "https://api.github.com/repos/lumora-app/lumora/releases/latest";
/// The request's user agent and Accept header.
inline constexpr std::string_view kUpdateCheckUserAgent = "Lumora-desktop-update-check";
inline constexpr std::string_view kReleaseFeedAccept = "application/vnd.github+json";
/// The one time limit of the whole exchange, in milliseconds.
inline constexpr long kUpdateCheckTimeoutMs = 15'000;

/// Where the check asks and what it trusts besides the system's certificate store.
struct UpdateConfig {
  std::string latest_release_url = std::string(kLatestReleaseUrl);
  /// A PEM file of certificates trusted in addition to the system's store.
  std::optional<std::string> extra_ca_file;
};

/// The built-in configuration with LUMORA_RELEASE_FEED_URL (the feed address) and
/// LUMORA_RELEASE_FEED_CA (an extra CA file) applied when they are set and not empty. Any thread.
UpdateConfig update_config_from_env();

/// The reply of check_github_latest_release.
struct LatestRelease {
  std::string tag_name;  ///< trimmed, never empty
  std::string html_url;  ///< trimmed; empty when the release names no https page
};

/// Serialises as {"tag_name", "html_url"} in this order.
void to_json(nlohmann::ordered_json& out, const LatestRelease& release);

/// Reads a release JSON body: "Failed to read JSON: …" when it is no JSON, "missing tag_name"
/// when the tag is absent, not a string or blank. Any thread.
std::expected<LatestRelease, std::string> parse_latest_release(std::string_view body);

/// The blocking exchange with the feed. Fails with the HTTP client's text for no connection,
/// TLS failures, the time-out and statuses of 400 and above, "HTTP {status}" for another status
/// that is not 200, then as `parse_latest_release`. Blocking-pool thread.
std::expected<LatestRelease, std::string> fetch_latest_release(const UpdateConfig& config);

/// Command check_github_latest_release: `fetch_latest_release` with `update_config_from_env`,
/// run on the blocking pool and awaited. Task thread.
std::expected<LatestRelease, std::string> check_github_latest_release(shell::App& app);

/// Declares check_github_latest_release.
void register_update_check_commands(CommandTable& table);

}  // namespace lumora
