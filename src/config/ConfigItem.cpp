/*
 * Converts item values between text and the typed variant: parse goes by the item's type, toString
 * and toFileText by what the variant holds.
 */
#include "config/ConfigItem.h"

namespace vz {

ConfigItem::Value ConfigItem::parse(const vz::String& text) const {
  switch (type()) {
    case Type::Boolean:
      return vz::String::parseBoolean(text.bytes());
    case Type::Integer:
      return vz::String::parseInt(text.bytes());
    case Type::String:
      break;
  }
  return text;
}

void ConfigItem::copyEditorToFile() {
  if (name_ == "password") return;
  fileValue_ = editorValue_;
}

vz::String ConfigItem::toString(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const int* i = std::get_if<int>(&value)) return vz::String::seed + *i;
  return std::get<vz::String>(value);
}

vz::String ConfigItem::toFileText(const Value& value) {
  // Only Booleans differ from toString: true is "on" in the file, "true" elsewhere.
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "on" : "off";
  return toString(value);
}

}  // namespace vz
