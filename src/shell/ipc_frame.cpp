// Reading one frame from the page: a call (text or raw-byte body) or an event the page emits.
#include "shell/ipc_socket.hpp"
#include "shell/json_text.hpp"

#include "shell/call_json.hpp"

#include <fmt/format.h>

namespace lumora::shell {
namespace {

/// A parse that keeps no container deeper than `kMaxIpcNesting`: the reader itself never
/// recurses, but writing a value out again does, once per level.
Json parse_shallow(std::string_view text, bool& too_deep) {
  too_deep = false;
  auto keep = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if (depth > static_cast<int>(kMaxIpcNesting) &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      too_deep = true;
      return false;
    }
    return true;
  };
  return parse_json_text(text, keep);
}

}  // namespace

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<IpcFrame> parse_ipc_frame(bool binary, std::string_view data) {
  IpcFrame frame;
  std::string_view header_text = data;
  if (binary) {
    // A raw byte body: 4-byte big-endian header length, the JSON header, then the bytes.
    if (data.size() < 4) return std::nullopt;
    std::uint32_t length = (static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(data[3]));
    if (length > data.size() - 4) return std::nullopt;
    header_text = data.substr(4, length);
    frame.bytes_payload = true;
    frame.bytes = std::string(data.substr(4 + length));
  }
  Json header;
  bool too_deep = false;
  if (json_nesting_within(header_text, kMaxIpcNesting)) {
    // Objects that repeat a key are marked for the readers that refuse one given twice.
    header = parse_call_json(header_text);
  } else {
    header = parse_shallow(header_text, too_deep);
  }
  if (!header.is_object()) return std::nullopt;
  if (!binary) {
    if (auto emit = header.find("emit"); emit != header.end() && emit->is_string()) {
      if (too_deep) return std::nullopt;
      frame.kind = IpcFrame::Kind::event;
      frame.name = emit->get<std::string>();
      frame.payload = nullptr;
      if (auto payload = header.find("payload"); payload != header.end()) frame.payload = std::move(*payload);
      return frame;
    }
  }
  auto cmd = header.find("cmd");
  auto id = header.find("id");
  if (cmd == header.end() || !cmd->is_string() || id == header.end()) return std::nullopt;
  frame.name = cmd->get<std::string>();
  frame.id_json = json_text(*id);
  if (auto packed = header.find("packed"); packed != header.end()) frame.packed_answers = packed->is_boolean() && packed->get<bool>();
  if (too_deep) {
    frame.error = fmt::format("IPC message nests deeper than {} levels", kMaxIpcNesting);
    return frame;
  }
  if (!binary) {
    auto args = header.find("args");
    if (args != header.end() && args->is_object()) frame.payload = std::move(*args);
  }
  return frame;
}

}  // namespace lumora::shell
