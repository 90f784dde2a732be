#include "tools/json_text.h"

#include <glib.h>

#include <cstdio>

#include "platform/foundation/text_escaping.h"
#include "tools/device_tool.h"

namespace device_tool {

Json& Json::set(std::string key, Json value) {
  std::get<Members>(value_).emplace_back(std::move(key), std::move(value));
  return *this;
}

Json& Json::push(Json value) {
  std::get<Elements>(value_).push_back(std::move(value));
  return *this;
}

std::string Json::text() const {
  std::string out;
  write(out, 0);
  out += '\n';
  return out;
}

namespace {

// A member list or an element list: `open`, one item a line at depth + 1, `close` on a line of its
// own at `depth`; an empty list stays on one line ("{}", "[]").
template <typename Items, typename WriteItem>
void writeList(std::string& out, int depth, char open, char close, const Items& items, WriteItem writeItem) {
  if (items.empty()) {
    out += open;
    out += close;
    return;
  }
  std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
  out += open;
  out += '\n';
  for (size_t i = 0; i < items.size(); ++i) {
    out += indent;
    writeItem(items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out += std::string(static_cast<size_t>(depth) * 2, ' ');
  out += close;
}

}  // namespace

void Json::write(std::string& out, int depth) const {
  if (std::holds_alternative<std::monostate>(value_)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&value_)) {
    out += *b ? "true" : "false";
  } else if (const int64_t* n = std::get_if<int64_t>(&value_)) {
    out += std::to_string(*n);
  } else if (const std::string* s = std::get_if<std::string>(&value_)) {
    out += JsonQuoted(*s);
  } else if (const Members* members = std::get_if<Members>(&value_)) {
    writeList(out, depth, '{', '}', *members, [&](const std::pair<std::string, Json>& member) {
      out += JsonQuoted(member.first) + ": ";
      member.second.write(out, depth + 1);
    });
  } else if (const Elements* elements = std::get_if<Elements>(&value_)) {
    writeList(out, depth, '[', ']', *elements, [&](const Json& element) { element.write(out, depth + 1); });
  }
}

Json jsonAnswer() { return Json::object().set("version", kJsonAnswerVersion); }

Json jsonErrorAnswer(int status, const std::string& message) {
  return jsonAnswer().set("error",
                          Json::object().set("code", exitCode(status)).set("status", status).set("message", message));
}

}  // namespace device_tool
