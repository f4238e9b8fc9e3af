// Record codecs driven by one table of fields per record: each field's JSON key, its
// member, and whether it is left out when empty. The same table writes the members in its
// order and reads them back, so no key is spelled twice.
//
//   constexpr auto kFields = std::tuple{
//       codec::Field("id", &PrintJob::id),
//       codec::OmitEmpty("lease_expires_at", &PrintJob::leaseExpiresAt),
//       codec::Raw("payload_json", &PrintJob::payloadJSON)};
//   json::Value ToJson(const PrintJob& v) { return codec::Encode(v, kFields); }
//   Status FromJson(const json::Value& j, PrintJob& out) {
//     return codec::Decode(j, "PrintJob", kFields, out);
//   }
//
// What each member type means on the wire:
//   integers, bool, text     the value; with OmitEmpty left out when 0, false or ""
//   Time                      a time value (RFC 3339 with fractional seconds)
//   a record                  its own codec (ToJson/FromJson found by overload)
//   a list                    its elements' codec; empty written as null, or left out with
//                             OmitEmpty; null or missing reads as empty
//   Raw text                  the JSON value the text holds, kept as compact JSON text on
//                             reading; left out when empty
// Decoding errors name the field ("PrintJob.id", "ClaimResult.items[1]: ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "model/records.h"

namespace calverin::model::codec {

enum class Kind { kAlways, kOmitEmpty, kRaw };

template <typename Record, typename T>
struct FieldSpec {
  std::string_view key;
  T Record::*member;
  Kind kind;
};

template <typename Record, typename T>
constexpr FieldSpec<Record, T> Field(std::string_view key, T Record::*member) {
  return {key, member, Kind::kAlways};
}
template <typename Record, typename T>
constexpr FieldSpec<Record, T> OmitEmpty(std::string_view key, T Record::*member) {
  return {key, member, Kind::kOmitEmpty};
}
// A member that holds JSON text (a job's print document), written as the value itself.
template <typename Record>
constexpr FieldSpec<Record, std::string> Raw(std::string_view key, std::string Record::*member) {
  return {key, member, Kind::kRaw};
}

// The stored text back as the JSON value it was read from; a text that is not exactly one
// JSON value (a programming error) is written as a JSON string holding the text.
json::Value RawValue(const std::string& text);

// A list or nested record member, read with its own codec; errors are wrapped with `where`.
template <typename T>
Status ReadNested(const json::Value& object, std::string_view key, const json::FieldName& where,
                  T& out) {
  const json::Value* v = json::Member(object, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if constexpr (requires { out.begin(); typename T::value_type; }) {
    if (!v->is_array()) {
      return Err(Errorf("cannot decode {} into {} of type list", json::KindName(*v), where));
    }
    T items;
    items.reserve(v->size());
    for (const auto& element : *v) {
      typename T::value_type item{};
      if (auto status = FromJson(element, item); !status) {
        return Err(Wrap(fmt::format("{}[{}]", where, items.size()), std::move(status).error()));
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else {
    if (!v->is_object()) {
      return Err(Errorf("cannot decode {} into {} of type object", json::KindName(*v), where));
    }
    if (auto status = FromJson(*v, out); !status) return Err(Wrap(where.Text(), std::move(status).error()));
  }
  return OkStatus();
}

namespace internal {

template <typename T>
constexpr bool kScalar = std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> ||
                         std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, Time>;

template <typename T>
constexpr bool kList = false;
template <typename T>
constexpr bool kList<std::vector<T>> = true;

// Records and times are never empty: a table writes them always.
template <typename T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

template <typename Record, typename T>
void encodeField(json::Value::object_t& out, const Record& record, const FieldSpec<Record, T>& f) {
  const T& value = record.*f.member;
  if (f.kind != Kind::kAlways && isEmpty(value)) return;
  json::Value v;
  if constexpr (std::is_same_v<T, Time>) {
    v = FormatTimeValue(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = f.kind == Kind::kRaw ? RawValue(value) : json::Value(value);
  } else if constexpr (kScalar<T>) {
    v = value;
  } else {
    v = ToJson(value);
  }
  out.emplace_back(std::string(f.key), std::move(v));
}

template <typename Record, typename T>
Status decodeField(const json::Value& object, std::string_view record, Record& out,
                   const FieldSpec<Record, T>& f) {
  T& value = out.*f.member;
  if constexpr (std::is_same_v<T, std::string>) {
    if (f.kind == Kind::kRaw) {
      // Kept as compact JSON text; absent or null leaves it unchanged.
      const json::Value* v = json::Member(object, f.key);
      if (v != nullptr && !v->is_null()) value = json::Encode(*v);
      return OkStatus();
    }
  }
  if constexpr (kScalar<T>) {
    return json::Read(object, f.key, json::FieldName(record, f.key), value);
  } else {
    return ReadNested(object, f.key, json::FieldName(record, f.key), value);
  }
}

}  // namespace internal

// Appends the table's members to an object.
template <typename Record, typename... Fields>
void EncodeInto(json::Value& object, const Record& record, const std::tuple<Fields...>& fields) {
  auto& members = object.get_ref<json::Value::object_t&>();
  std::apply([&](const auto&... f) { (internal::encodeField(members, record, f), ...); }, fields);
}

template <typename Record, typename... Fields>
json::Value Encode(const Record& record, const std::tuple<Fields...>& fields) {
  json::Value out = json::Value::object();
  EncodeInto(out, record, fields);
  return out;
}

// Accepts an object or null (null leaves `out` unchanged); stops at the first field that
// fails.
template <typename Record, typename... Fields>
Status Decode(const json::Value& j, std::string_view name, const std::tuple<Fields...>& fields,
              Record& out) {
  RETURN_IF_ERROR(json::ExpectObject(j, name));
  if (j.is_null()) return OkStatus();
  Status status = OkStatus();
  std::apply(
      [&](const auto&... f) {
        (void)((status = internal::decodeField(j, name, out, f), status.has_value()) && ...);
      },
      fields);
  return status;
}

}  // namespace calverin::model::codec
