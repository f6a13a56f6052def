// A reader of the packed answer form written from its description (core/command_table.hpp,
// `RawJson`), independent of the page's: the records it stands for, as a JSON list.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace lumora::test {

// Walks the flat values list once, record by record and key by key, with one cursor shared by the
// text helper and the switch cases. Each key's one-letter code decides how many values are taken
// and how they become a field, so reading order is part of the form. A list that is too short
// throws from at(), and one that is too long is refused at the end.
inline nlohmann::ordered_json unpack_records(const nlohmann::ordered_json& form) {
  const auto& keys = form.at("keys");
  const auto codes = form.at("codes").get<std::string>();
  const auto& prefixes = form.at("prefixes");
  const auto& values = form.at("values");
  if (codes.size() != keys.size()) throw std::runtime_error("codes and keys differ in number");
  std::size_t at = 0;
  const auto text = [&](std::string* rest) {
    const auto prefix = prefixes.at(values.at(at).get<std::size_t>()).get<std::string>();
    const auto tail = values.at(at + 1).get<std::string>();
    at += 2;
    if (rest) *rest = tail;
    return prefix + tail;
  };
  auto out = nlohmann::ordered_json::array();
  for (std::size_t i = 0, n = form.at("count").get<std::size_t>(); i < n; ++i) {
    auto record = nlohmann::ordered_json::object();
    std::optional<std::string> first_rest;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto key = keys[k].get<std::string>();
      switch (codes[k]) {
        case 'v': record[key] = values.at(at++); break;
        case 'p': {
          std::string rest;
          record[key] = text(&rest);
          if (!first_rest) first_rest = rest;
          break;
        }
        case 'n': {
          const auto& value = values.at(at++);
          // A number 0 stands for the tail of this record's first 'p' text: prefixes ["/a/"],
          // codes "pn" and values [0, "x.jpg", 0] give "/a/x.jpg" and "x.jpg". With no 'p' before
          // it, value() throws.
          record[key] = value.is_number() && value == 0 ? nlohmann::ordered_json(first_rest.value()) : value;
          break;
        }
        case 'l': {
          auto list = nlohmann::ordered_json::array();
          // The count is followed by that many pairs of prefix index and tail, so a list of 2
          // moves the cursor by 5.
          for (auto count = values.at(at++).get<std::size_t>(); count > 0; --count) list.push_back(text(nullptr));
          record[key] = std::move(list);
          break;
        }
        default: throw std::runtime_error(std::string("unknown code ") + codes[k]);
      }
    }
    out.push_back(std::move(record));
  }
  if (at != values.size()) throw std::runtime_error("values left over");
  return out;
}

}  // namespace lumora::test
