// Request paths and queries: the /asset?path= parameter, cookies, the lumvp routes and path keys.
// The input is a request target ("/asset?path=..." or "/lumvp/play/TOKEN").
#include "core/path_keys.hpp"
#include "fuzz/fuzz.hpp"
#include "media/playback_internal.hpp"
#include "shell/security.hpp"

LUMORA_FUZZ_SEEDS("/asset?path=%2Fhome%2Fu%2Fa.jpg", "/asset?x=1&path=/a%20b.png&path=/c",
                  "/asset?path=%E5%86%99%E7%9C%9F%2F%E7%8C%AB.jpg", "/asset?path=%2", "/asset?path=%zz%00%ff",
                  "/lumvp/play/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/video.mp4",
                  "/lumvp/play/%30123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                  "/asset?path=//?/C:/Users/a/../b", "/asset?path=%2F..%2F..%2Fetc%2Fpasswd", "\\\\?\\D:\\x\\ ")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto target = lumora::fuzz::text(data, size);
  auto qmark = target.find('?');
  auto path = target.substr(0, qmark);
  auto query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);

  if (auto file = lumora::shell::query_param(query, "path")) {
    // The asset path goes through the path keys before any file is looked at.
    auto key = lumora::path_identity_key(*file);
    lumora::fuzz::check(key.empty() || key.back() != '/', "an identity key ending in a slash");
    (void)lumora::path_key_variants(*file);
    (void)lumora::path_compare_key(std::filesystem::path(*file));
    (void)lumora::trim_unicode_whitespace(*file);
    auto text = lumora::lossy_utf8(*file);
    lumora::fuzz::check(lumora::lossy_utf8(text) == text, "lossy text that changes when read again");
  }
  (void)lumora::shell::cookie_value(target, "lumora_session_1");
  (void)lumora::shell::percent_decode(target);

  auto lumvp = path.starts_with("/lumvp") ? path.substr(6) : path;
  if (auto token = lumora::lumvp_token_from_path(lumvp)) {
    lumora::fuzz::check(token->size() == 64, "a token that is not 64 characters");
  }
  (void)lumora::lumvp_content_type(path);
  return 0;
}
