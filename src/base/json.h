// JSON forms of records, declared once per record and used for writing,
// lenient reading (state and secret files) and strict reading (request
// bodies).
//
//   template <> struct JsonSchema<ProxyConfig> {
//     static constexpr auto fields = std::make_tuple(
//         field("scheme", &ProxyConfig::scheme),
//         omitEmpty("username", &ProxyConfig::username),
//         embed(&View::server));
//   };
//
// Keys are written in declaration order; an embedded record's keys stand at
// the position of the embed. Omit-when-empty leaves out empty texts, zero
// numbers, false, empty lists and maps and absent optionals; a Time is never
// left out. Reading leaves a field untouched for a missing key or null.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tavix::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Affects writing only; reading treats both the same.
enum class Omit { Never, WhenEmpty };
// Strict additionally refuses unknown keys; types and number ranges are checked in both modes.
enum class Strictness { Lenient, Strict };

template <class C, class M>
struct JsonField {
  std::string_view key;
  M C::*member;
  Omit omit;
};

// Has no key member, and that absence is how writeFields, hasKey and readFields tell an embedded
// record from a field.
template <class C, class M>
struct JsonEmbed {
  M C::*member;
};

template <class C, class M>
constexpr JsonField<C, M> field(std::string_view key, M C::*member) {
  return {key, member, Omit::Never};
}
template <class C, class M>
constexpr JsonField<C, M> omitEmpty(std::string_view key, M C::*member) {
  return {key, member, Omit::WhenEmpty};
}
template <class C, class M>
constexpr JsonEmbed<C, M> embed(M C::*member) {
  return {member};
}

// Left undefined here, so JsonRecord is false for a type without its own specialisation and the
// static_asserts below can name the problem.
template <class T>
struct JsonSchema;

template <class T>
concept JsonRecord = requires {
  JsonSchema<T>::fields;
};

// Compact text; invalid UTF-8 from remote peers is replaced, not thrown.
std::string dumpJson(const Json& j);
std::string dumpJson(const OrderedJson& j);
// Two-space indentation (the state file).
std::string dumpJsonIndented(const OrderedJson& j);

// Parses exactly one JSON value; trailing content after it is ignored when
// allowTrailing is set (request bodies), refused otherwise.
Result<Json> parseJson(std::string_view text, bool allowTrailing = false);

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
// Only maps keyed by std::string match, since the key becomes a JSON object key as it is.
template <class T>
struct IsMap : std::false_type {};
template <class V, class Cmp, class A>
struct IsMap<std::map<std::string, V, Cmp, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Decides what WhenEmpty leaves out. An optional counts as empty only without a value, so one that
// holds 0 or an empty text is still written; a Json counts as empty only when null, not as {} or
// [].
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (IsVector<T>::value || IsMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>)
    return v.is_null();
  else
    return false;  // Time and records are never left out
}

template <class T>
OrderedJson toJsonValue(const T& v);

template <class C>
void writeFields(OrderedJson& out, const C& rec);

template <class T>
OrderedJson toJsonValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return OrderedJson(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return OrderedJson(v.rfc3339());
  } else if constexpr (IsOptional<T>::value) {
    // Null appears only where the absent optional was not omitted, such as a field() member or a
    // list element.
    return v ? toJsonValue(*v) : OrderedJson(nullptr);
  } else if constexpr (IsVector<T>::value) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& e : v) arr.push_back(toJsonValue(e));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson obj = OrderedJson::object();
    // The map's own order becomes the key order, as OrderedJson keeps insertion order.
    for (const auto& [k, e] : v) obj[k] = toJsonValue(e);
    return obj;
  } else if constexpr (std::is_same_v<T, Json>) {
    // Goes through text to change the JSON type; keys come out in the sorted order Json holds them
    // in.
    return OrderedJson::parse(v.dump());
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    return v;
  } else {
    static_assert(JsonRecord<T>, "type has no JSON schema");
    OrderedJson obj = OrderedJson::object();
    writeFields(obj, v);
    return obj;
  }
}

// Calls the lambda once per schema entry through a comma fold, which runs left to right and so
// gives the declaration order. A key that occurs twice, say in a record and in one it embeds,
// keeps its first position and takes the last value written.
template <class C>
void writeFields(OrderedJson& out, const C& rec) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::decay_t<decltype(f)>;
              if constexpr (requires { f.key; }) {
                const auto& value = rec.*(f.member);
                // Returns from the lambda, so only this field is skipped.
                if (f.omit == Omit::WhenEmpty && isEmpty(value)) return;
                out[std::string(f.key)] = toJsonValue(value);
              } else {
                (void)sizeof(F);
                writeFields(out, rec.*(f.member));
              }
            }(),
            ...);
      },
      JsonSchema<C>::fields);
}

Error typeError(std::string_view where, const Json& j, std::string_view want);

// where is the path to the value for error messages, grown on the way down: ".server", then
// ".server.ports", then ".server.ports[2]".
template <class T>
Status fromJsonValue(const Json& j, T& out, Strictness mode, const std::string& where);

// Looks into embedded records too, because their keys lie in the same object; without that, strict
// reading would refuse them as unknown.
template <class C>
bool hasKey(std::string_view key) {
  bool found = false;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (requires { f.key; }) {
                if (f.key == key) found = true;
              } else {
                using M = std::decay_t<decltype(std::declval<C>().*(f.member))>;
                if (hasKey<M>(key)) found = true;
              }
            }(),
            ...);
      },
      JsonSchema<C>::fields);
  return found;
}

// Expects obj to be an object, which fromJsonValue checks first. On failure the fields read before
// the bad one keep their new values, so rec may be half updated.
template <class C>
Status readFields(const Json& obj, C& rec, Strictness mode, const std::string& where) {
  Status st;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // The fold cannot stop early, so each later entry checks for an earlier failure, and
              // the first error is the one returned.
              if (!st) return;
              if constexpr (requires { f.key; }) {
                auto it = obj.find(std::string(f.key));
                if (it == obj.end()) return;
                st = fromJsonValue(*it, rec.*(f.member), mode, where + "." + std::string(f.key));
              } else {
                // Calls readFields directly: fromJsonValue would apply the strict key check to the
                // shared object and refuse the outer record's keys.
                st = readFields(obj, rec.*(f.member), mode, where);
              }
            }(),
            ...);
      },
      JsonSchema<C>::fields);
  return st;
}

template <class T>
Status fromJsonValue(const Json& j, T& out, Strictness mode, const std::string& where) {
  // Null is accepted in strict mode too, and clears only an optional. A list element starts from
  // its default, so [1, null] read into a list of int gives 1 and 0.
  if (j.is_null()) {
    if constexpr (IsOptional<T>::value) out.reset();
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail(typeError(where, j, "string"));
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail(typeError(where, j, "bool"));
    out = j.get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return fail(typeError(where, j, "number"));
    out = j.get<T>();
  } else if constexpr (std::is_integral_v<T>) {
    // Tested first because is_number_integer is also true for unsigned numbers. Values are refused
    // rather than cut: 300 for a uint8_t exceeds 255 and fails. A number written as 3.0 is a float
    // and ends in the last branch.
    if (j.is_number_unsigned()) {
      const auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return fail(typeError(where, j, "integer in range"));
      out = static_cast<T>(v);
    } else if (j.is_number_integer()) {
      const auto v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // Checked before the cast below, which would turn -1 into the largest uint64_t.
        if (v < 0) return fail(typeError(where, j, "unsigned integer"));
        if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return fail(typeError(where, j, "integer in range"));
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return fail(typeError(where, j, "integer in range"));
      }
      out = static_cast<T>(v);
    } else {
      return fail(typeError(where, j, "integer"));
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) return fail(typeError(where, j, "time"));
    auto t = Time::parseRfc3339(j.get_ref<const std::string&>());
    if (!t) return fail(Error::wrap("json: field " + where + ": ", t.error()));
    out = *t;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (auto st = fromJsonValue(j, v, mode, where); !st) return st;
    out = std::move(v);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return fail(typeError(where, j, "array"));
    // Filled aside and moved in whole, so a bad element leaves out unchanged and old elements are
    // replaced, not merged.
    T list;
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      if (auto st = fromJsonValue(j[i], v, mode, where + "[" + std::to_string(i) + "]"); !st) return st;
      list.push_back(std::move(v));
    }
    out = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return fail(typeError(where, j, "object"));
    T map;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (auto st = fromJsonValue(it.value(), v, mode, where + "[" + it.key() + "]"); !st) return st;
      map[it.key()] = std::move(v);
    }
    out = std::move(map);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else {
    static_assert(JsonRecord<T>, "type has no JSON schema");
    if (!j.is_object()) return fail(typeError(where, j, "object"));
    // Runs before any field of this record is read, so an unknown key leaves it untouched. mode is
    // passed down, so nested records are checked too.
    if (mode == Strictness::Strict) {
      for (auto it = j.begin(); it != j.end(); ++it)
        if (!hasKey<T>(it.key())) return failMsg("json: unknown field \"" + it.key() + "\"");
    }
    return readFields(j, out, mode, where);
  }
  return {};
}

}  // namespace json_detail

template <class T>
OrderedJson toJson(const T& value) {
  return json_detail::toJsonValue(value);
}

template <class T>
std::string toJsonText(const T& value) {
  return dumpJson(toJson(value));
}

// Reads into `out`, keeping its current values for keys that are missing.
template <class T>
Status fromJson(const Json& j, T& out, Strictness mode = Strictness::Lenient) {
  return json_detail::fromJsonValue(j, out, mode, std::string());
}

// The text must hold exactly one value. Missing keys keep the defaults of T{}, text that is just
// null gives the whole default record, and a failure returns only the error, not the partly read
// record.
template <class T>
Result<T> parseRecord(std::string_view text, Strictness mode = Strictness::Lenient) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  T out{};
  if (auto st = fromJson(*j, out, mode); !st) return fail(st.error());
  return out;
}

}  // namespace tavix::base
