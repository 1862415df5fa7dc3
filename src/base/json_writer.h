// Writes the JSON form of records (see json.h) straight into a text, byte for
// byte what dumpJson(toJson(v)) gives, or dumpJsonIndented(toJson(v)) with an
// indentation of 2, without building a tree of the whole value first. Large
// replies and the state file are written this way; the tree stays the form
// for everything small.
//
//   std::string out;
//   JsonWriter w(out);
//   w.beginObject();
//   w.key("servers");
//   w.value(servers);
//   w.endObject();
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tavix::base {

namespace json_detail {

template <class F>
struct EmbeddedRecord {};
template <class C, class M>
struct EmbeddedRecord<JsonEmbed<C, M>> {
  using type = M;
};

template <class C>
constexpr size_t schemaKeyCount();

template <class F>
constexpr size_t fieldKeyCount() {
  if constexpr (requires { typename EmbeddedRecord<F>::type; }) {
    return schemaKeyCount<typename EmbeddedRecord<F>::type>();
  } else {
    return 1;
  }
}

template <class C>
constexpr size_t schemaKeyCount() {
  using Fields = std::decay_t<decltype(JsonSchema<C>::fields)>;
  return []<size_t... I>(std::index_sequence<I...>) {
    return (size_t{0} + ... + fieldKeyCount<std::tuple_element_t<I, Fields>>());
  }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class C, size_t I, size_t N>
constexpr void collectFieldKeys(std::array<std::string_view, N>& keys, size_t& n);

template <class C, size_t N>
constexpr void collectSchemaKeys(std::array<std::string_view, N>& keys, size_t& n) {
  using Fields = std::decay_t<decltype(JsonSchema<C>::fields)>;
  [&]<size_t... I>(std::index_sequence<I...>) { (collectFieldKeys<C, I>(keys, n), ...); }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class C, size_t I, size_t N>
constexpr void collectFieldKeys(std::array<std::string_view, N>& keys, size_t& n) {
  using F = std::tuple_element_t<I, std::decay_t<decltype(JsonSchema<C>::fields)>>;
  if constexpr (requires { typename EmbeddedRecord<F>::type; }) {
    collectSchemaKeys<typename EmbeddedRecord<F>::type>(keys, n);
  } else {
    keys[n++] = std::get<I>(JsonSchema<C>::fields).key;
  }
}

constexpr bool plainKey(std::string_view key) {
  for (char c : key)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}

// The tree form lets a later key overwrite an earlier one in place; a record
// written straight out must never name a key twice to give the same text.
// Its keys need no escaping, so they are copied as they are.
template <class C>
constexpr bool schemaKeysWritable() {
  constexpr size_t count = schemaKeyCount<C>();
  std::array<std::string_view, count> keys{};
  size_t n = 0;
  collectSchemaKeys<C>(keys, n);
  for (size_t i = 0; i < count; ++i) {
    if (!plainKey(keys[i])) return false;
    for (size_t j = i + 1; j < count; ++j)
      if (keys[i] == keys[j]) return false;
  }
  return true;
}

}  // namespace json_detail

class JsonWriter {
 public:
  // indent < 0: compact; otherwise spaces per level, with the line breaks of
  // the tree's indented form.
  explicit JsonWriter(std::string& out, int indent = -1) : out_(out), indent_(indent) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // The next member's key inside an object.
  void key(std::string_view k);

  void null() {
    element();
    out_.append("null", 4);
  }
  void boolean(bool b) {
    element();
    if (b) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void number(double v);
  void string(std::string_view s);
  void time(const Time& t);
  // A value already held as a tree.
  void tree(const OrderedJson& j);

  template <class T>
  void value(const T& v);

  // The members of a record, inside an object the caller opened.
  template <class C>
  void fields(const C& rec);

 private:
  void open(char c);
  void close(char c);
  // Before any value: the separator an array element needs.
  void element();
  void newline(int depth);
  // A text in quotes, escaped.
  void quoted(std::string_view s);
  // A key known to need no escaping.
  void plainKey(std::string_view k);
  void beforeKey();

  std::string& out_;
  int indent_;
  int depth_ = 0;
  // Per open container: whether it has a member yet; whether a key was just
  // written (the value that follows needs no separator).
  std::vector<bool> filled_;
  bool afterKey_ = false;
};

template <class T>
void JsonWriter::value(const T& v) {
  using json_detail::IsMap;
  using json_detail::IsOptional;
  using json_detail::IsVector;
  if constexpr (std::is_same_v<T, std::string>) {
    string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    number(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    unsignedInteger(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    time(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  } else if constexpr (IsVector<T>::value) {
    beginArray();
    for (const auto& e : v) value(e);
    endArray();
  } else if constexpr (IsMap<T>::value) {
    beginObject();
    for (const auto& [k, e] : v) {
      key(k);
      value(e);
    }
    endObject();
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>) {
    tree(json_detail::toJsonValue(v));
  } else {
    static_assert(JsonRecord<T>, "type has no JSON schema");
    beginObject();
    fields(v);
    endObject();
  }
}

template <class C>
void JsonWriter::fields(const C& rec) {
  static_assert(json_detail::schemaKeysWritable<C>(), "a record's JSON form names a key twice or needs escaping");
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (requires { f.key; }) {
                const auto& member = rec.*(f.member);
                if (f.omit == Omit::WhenEmpty && json_detail::isEmpty(member)) return;
                plainKey(f.key);
                value(member);
              } else {
                fields(rec.*(f.member));
              }
            }(),
            ...);
      },
      JsonSchema<C>::fields);
}

// Compact text of a record, as dumpJson(toJson(v)).
template <class T>
std::string writeJson(const T& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

}  // namespace tavix::base
