// One named setting of the configuration: a Boolean, an Integer or a String with four values, the
// default (fixed at registration), the value the editor shows, the value the files gave, and the
// value in force. All four always hold the item's one type; setting one from text parses it by that
// type and throws the parser's Exception, leaving the old value, when the text does not fit.
#pragma once

#include <variant>

#include "core/String.h"

namespace vz {

class ConfigItem {
 public:
  enum class Type { Boolean, Integer, String };
  using Value = std::variant<bool, int, vz::String>;

  ConfigItem(vz::String name, bool defaultValue)
      : ConfigItem(std::move(name), Value(defaultValue)) {}
  ConfigItem(vz::String name, int defaultValue)
      : ConfigItem(std::move(name), Value(defaultValue)) {}
  ConfigItem(vz::String name, vz::String defaultValue)
      : ConfigItem(std::move(name), Value(std::move(defaultValue))) {}
  ConfigItem(vz::String name, const char* defaultValue)
      : ConfigItem(std::move(name), vz::String(defaultValue)) {}

  const vz::String& name() const { return name_; }
  Type type() const { return static_cast<Type>(defaultValue_.index()); }
  bool isBoolean() const { return type() == Type::Boolean; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isString() const { return type() == Type::String; }

  const Value& defaultValue() const { return defaultValue_; }
  const Value& editorValue() const { return editorValue_; }
  const Value& fileValue() const { return fileValue_; }
  const Value& activeValue() const { return activeValue_; }

  // Parse text by the item's type: Booleans and Integers with String::parseBoolean/parseInt,
  // Strings unchanged.
  Value parse(const vz::String& text) const;
  void setFileValue(const vz::String& text) { fileValue_ = parse(text); }
  void setEditorValue(const vz::String& text) { editorValue_ = parse(text); }
  // REQUIRES: value holds the item's type.
  void setFileValue(Value value) { fileValue_ = std::move(value); }
  void setEditorValue(Value value) { editorValue_ = std::move(value); }
  // Writer detection supplies the defaults of device items after they were made.
  void setDefaultValue(Value value) { defaultValue_ = std::move(value); }
  void commit() { activeValue_ = fileValue_; }
  void copyFileToEditor() { editorValue_ = fileValue_; }
  // Leaves the item "password" alone: what was typed into the editor never reaches the file.
  void copyEditorToFile();

  const vz::String& editorMessage() const { return editorMessage_; }
  void setEditorMessage(vz::String message) { editorMessage_ = std::move(message); }
  int lineNo() const { return lineNo_; }
  void setLineNo(int lineNo) { lineNo_ = lineNo; }

  // The value as the value classes print it: "true"/"false", decimal, or the text itself.
  static vz::String toString(const Value& value);
  // The value as the configuration file writes it: Booleans as "on"/"off".
  static vz::String toFileText(const Value& value);
  // name + "=" + fileValue in file form.
  vz::String itemLine() const { return name_ + "=" + toFileText(fileValue_); }

 private:
  ConfigItem(vz::String name, Value defaultValue)
      : name_(std::move(name)),
        defaultValue_(defaultValue),
        editorValue_(defaultValue),
        fileValue_(defaultValue),
        activeValue_(std::move(defaultValue)) {}

  vz::String name_;
  Value defaultValue_;
  Value editorValue_;
  Value fileValue_;
  Value activeValue_;
  vz::String editorMessage_;
  int lineNo_ = -1;
};

}  // namespace vz
