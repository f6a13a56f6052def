// The IPC message reader: text frames and binary frames with their header length.
// The first input byte picks the frame kind (odd: binary), the rest is the frame.
#include "fuzz/fuzz.hpp"
#include "shell/ipc_socket.hpp"

namespace {

std::string binary_frame(std::string_view header, std::string_view body) {
  auto n = static_cast<std::uint32_t>(header.size());
  std::string out = {'\1', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + std::string(header) + std::string(body);
}

}  // namespace

LUMORA_FUZZ_SEEDS(std::string("\0") + R"({"id":1,"cmd":"get_settings","args":{}})",
                  std::string("\0") + R"({"id":"x","cmd":"load","args":{"path":"/a","size":180}})",
                  std::string("\0") + R"({"emit":"webview-ready","payload":{"a":[1,2]}})",
                  std::string("\0") + R"({"id":[[[[[]]]]],"cmd":"x"})", std::string("\0") + R"({"cmd":7,"id":1})",
                  binary_frame(R"({"id":2,"cmd":"save_edited_image"})", "\xff\xd8\xff\xe0"),
                  binary_frame("", ""), std::string("\1\xff\xff\xff\xff{}", 7), std::string("\0[1]", 4))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool binary = data[0] & 1;
  auto frame_text = lumora::fuzz::text(data + 1, size - 1);
  auto frame = lumora::shell::parse_ipc_frame(binary, frame_text);
  if (!frame) return 0;
  // What the socket does next with a frame: the call's id goes back out in its answer.
  if (frame->kind == lumora::shell::IpcFrame::Kind::call) {
    auto answer = lumora::shell::answer_frame(frame->id_json, false, frame->error.value_or("e"));
    auto back = nlohmann::json::parse(answer, nullptr, false);
    lumora::fuzz::check(back.is_object() && back.contains("id"), "an answer frame that is no JSON object");
  }
  (void)frame->payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
