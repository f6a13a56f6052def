// JSON text for values whose strings hold bytes: the text form of file names that are not UTF-8.
//
// A Linux file name is bytes. The program keeps every path as its bytes, in std::string and in
// JSON values alike; only its JSON text differs from the usual. Valid UTF-8 is written as it
// stands, and each byte that is not part of valid UTF-8 becomes the lone surrogate U+DC80 + the
// byte, written "\udcXX" (XX from 80 to ff). No valid UTF-8 holds a surrogate, so two different
// byte names never give one text, and the page's strings keep the form unchanged (JavaScript
// strings hold lone surrogates; JSON.stringify writes them back as the same escapes). Reading
// turns each such escape back into its byte.
//
// The JSON library refuses both directions (it writes invalid UTF-8 as U+FFFD or throws, and it
// rejects a lone surrogate), so every text that carries paths between the program and the page
// or its own files goes through these functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumora::shell {

/// The length of the valid UTF-8 sequence at `p` (lead byte at least 0x80), or 0 when the bytes
/// there are no valid UTF-8: overlong forms, surrogates and code points above U+10FFFF are not.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end);

/// True when the bytes are valid UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

/// Appends the JSON string literal of `bytes`: valid UTF-8 kept, the seven short escapes, other
/// control characters as "\u00XX", each byte outside valid UTF-8 as "\udcXX" (lower-case hex,
/// as the JSON library writes its escapes).
void append_json_string(std::string& out, std::string_view bytes);

/// The JSON text of a value, laid out as the library's `dump(indent)` lays it out; strings
/// written by `append_json_string`.
std::string json_text(const nlohmann::json& value, int indent = -1);
std::string json_text(const nlohmann::ordered_json& value, int indent = -1);

/// The value of a JSON text, as `nlohmann::json::parse(text, callback, false)` gives it (a
/// discarded value when the text is no JSON), except that a lone "\udc80" to "\udcff" escape
/// gives the byte 0x80 to 0xff in its string or key. The callback sees the same events.
nlohmann::json parse_json_text(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

/// For a reader of the library's SAX events: the text with each byte escape as a stand-in the
/// library reads, or nothing when the text holds none (read the text itself). Each string read
/// from such a text goes through `restore_json_bytes`.
std::optional<std::string> sax_readable_json_text(std::string_view text);
void restore_json_bytes(std::string& text);

}  // namespace lumora::shell
