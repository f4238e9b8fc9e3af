/*
 * Checks JSON in both directions: the exact bytes that Encode and EncodeIndented write, and what
 * Decode, ReadValue and the typed Read helpers accept. Most reader tests feed text to Decode and
 * compare the re-encoded value, so they lean on the writer tests. Errors are compared by message,
 * because callers see that text.
 */
#include <gtest/gtest.h>

#include "core/json.h"

namespace calverin::json {
namespace {

TEST(JsonWriter, EscapesLikeTheWire) {
  Value v = Value::object();
  v["html"] = "<a href=\"x\">&</a>";
  v["ctl"] = std::string("\x01\x1f\n\t\r\b\f", 7);
  v["seps"] = "\xe2\x80\xa8\xe2\x80\xa9";
  // 0xff is never valid UTF-8 and 0xc3 is a lead byte with nothing after it. Each becomes one
  // replacement character instead of failing the encoding.
  v["bad"] = std::string("ok\xff\xc3");
  v["cjk"] = "\xe4\xb8\xad";
  EXPECT_EQ(Encode(v),
            R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e",)"
            R"("ctl":"\u0001\u001f\n\t\r\b\f","seps":"\u2028\u2029","bad":"ok\ufffd\ufffd",)"
            "\"cjk\":\"\xe4\xb8\xad\"}");
}

TEST(JsonWriter, KeepsMemberOrderAndLargeIntegers) {
  Value v = Value::object();
  // This value fits neither int64 nor the 53-bit precision of a double, so it shows that unsigned
  // integers are kept exactly. The names z, a, m, e are out of alphabetical order so that sorting
  // would be noticed.
  v["z"] = UINT64_MAX;
  v["a"] = nullptr;
  v["m"] = Value::array({1, -2, true});
  v["e"] = Value::object();
  EXPECT_EQ(Encode(v), R"({"z":18446744073709551615,"a":null,"m":[1,-2,true],"e":{}})");
  EXPECT_EQ(EncodeIndented(v), "{\n  \"z\": 18446744073709551615,\n  \"a\": null,\n  \"m\": [\n"
                               "    1,\n    -2,\n    true\n  ],\n  \"e\": {}\n}");
}

TEST(JsonReader, DecodesTheFirstValueOnly) {
  struct Case {
    std::string in;
    std::string want;  // encoded result, or "error: <message prefix>"
  } cases[] = {
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"  [1,2]\ntrailing garbage", "[1,2]"},
      {R"("s\"}" tail)", R"("s\"}")"},
      {"42 ", "42"},
      {"true", "true"},
      {"", "error: unexpected end of JSON input"},
      {"   ", "error: unexpected end of JSON input"},
      {R"({"a":)", "error: unexpected end of JSON input"},
      {"{\"a\":tru}", "error: invalid JSON: "},
      {std::string(600, '[') + std::string(600, ']'), "error: invalid JSON: nesting too deep"},
      {"\"a\xff\"", "\"a\xef\xbf\xbd\""},
      {"18446744073709551615", "18446744073709551615"},
  };
  // A want that starts with "error: " expects failure, and substr(7) removes exactly that marker.
  // Only the start of the message is compared, so the parser's own detail after "invalid JSON: "
  // may change freely.
  for (const auto& c : cases) {
    auto got = Decode(c.in);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(7))) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(Encode(*got), c.want);
    }
  }
}

// One unpaired surrogate escape must not make the whole value unreadable.
TEST(JsonReader, LoneSurrogateEscapesDecodeAsReplacementCharacter) {
  const std::string kReplacement = "\xef\xbf\xbd";
  const std::string kFlag = "\xf0\x9f\x8c\x8d";  // U+1F30D, a proper pair
  struct Case {
    std::string in;
    std::string want;  // the decoded string's bytes
  } cases[] = {
      {R"("a\ud83cb")", "a" + kReplacement + "b"},
      {R"("\ud83c")", kReplacement},
      {R"("\uDC00x")", kReplacement + "x"},
      {R"("\ud83c\ud83c\udf0d")", kReplacement + kFlag},
      {R"("\udf0d\ud83c")", kReplacement + kReplacement},
      {R"("\ud83c\u0041")", kReplacement + "A"},
      {R"("\ud83c\udf0d")", kFlag},
      {R"("\\ud83c")", "\\ud83c"},  // an escaped backslash, then plain text
      {R"("\\\ud83c")", "\\" + kReplacement},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->get<std::string>(), c.want) << c.in;
  }
  // In an object, the rest of the value is unharmed.
  auto object = Decode(R"({"text":"x\ud83c","id":7})");
  ASSERT_TRUE(object);
  EXPECT_EQ(Encode(*object), R"({"text":"x)" + kReplacement + R"(","id":7})");
}

TEST(JsonReader, ReadValueStopsAtTheValueOrTheCap) {
  std::string stream = R"({"action":"snapshot"})" "\n" "never read";
  size_t pos = 0, calls = 0;
  // Hands out at most 5 bytes a call, and 0 once the stream is used up. The object's closing brace
  // is byte 21, so full chunks deliver it in the fifth call with pos at 25 of 32, which leaves
  // part of the tail unread.
  auto reader = [&](char* buf, size_t n) -> Result<size_t> {
    ++calls;
    const size_t k = std::min<size_t>({n, 5, stream.size() - pos});
    std::copy_n(stream.data() + pos, k, buf);
    pos += k;
    return k;
  };
  auto v = ReadValue(reader, 1024);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["action"], "snapshot");
  EXPECT_LT(pos, stream.size());

  // The object is 6 + 300 + 2 = 308 bytes, so the cap of 100 is reached before the value is
  // complete. The reader captures pos and stream by reference, so resetting them is enough to
  // reuse it.
  std::string big = R"({"x":")" + std::string(300, 'a') + R"("})";
  pos = 0;
  stream = big;
  EXPECT_FALSE(ReadValue(reader, 100));
}

TEST(JsonReader, TypedMembersAndCaseInsensitiveNames) {
  auto obj = *Decode(R"({"ID":18446744073709551615,"id_lower":1,"Count":-3,"flag":true,)"
                     R"("name":"x","none":null,"neg":-1,"big":9223372036854775808,"f":1.5,)"
                     R"("t":"2026-12-14T10:30:00.5+01:00"})");
  uint64_t id = 0;
  // "id" must find "ID" and not "id_lower": case is ignored, but the whole name has to match.
  ASSERT_TRUE(Read(obj, "id", "T.id", id));
  EXPECT_EQ(id, UINT64_MAX);
  int64_t count = 0;
  ASSERT_TRUE(Read(obj, "count", "T.count", count));
  EXPECT_EQ(count, -3);
  std::string name = "keep";
  // Null and missing members both succeed and leave the target as it was, so a caller's default
  // survives.
  ASSERT_TRUE(Read(obj, "none", "T.none", name));
  ASSERT_TRUE(Read(obj, "missing", "T.missing", name));
  EXPECT_EQ(name, "keep");
  Time t = kZeroTime;
  ASSERT_TRUE(Read(obj, "t", "T.t", t));
  // 10:30:00.5 at +01:00 is 09:30:00.5 in UTC.
  EXPECT_EQ(FormatTimeValue(t), "2026-12-14T09:30:00.5Z");

  EXPECT_EQ(Read(obj, "neg", "T.neg", id).error().Message(),
            "cannot decode number -1 into T.neg of type uint64");
  // The number is one above the largest int64, so it must be refused rather than wrapped to a
  // negative.
  EXPECT_EQ(Read(obj, "big", "T.big", count).error().Message(),
            "cannot decode number 9223372036854775808 into T.big of type int64");
  EXPECT_EQ(Read(obj, "f", "T.f", count).error().Message(),
            "cannot decode number 1.5 into T.f of type int64");
  EXPECT_EQ(Read(obj, "name", "T.name", count).error().Message(),
            "cannot decode string into T.name of type int64");
  bool flag = false;
  EXPECT_FALSE(Read(obj, "name", "T.name", flag));
  EXPECT_FALSE(ExpectObject(Value::array(), "T"));
  // A default Value is null, which is accepted where an object is expected; an array is not.
  EXPECT_TRUE(ExpectObject(Value(), "T"));
}

TEST(JsonReader, ExactMemberNameWinsOverCaseInsensitive) {
  auto obj = *Decode(R"({"Name":"upper","name":"exact"})");
  EXPECT_EQ(*Member(obj, "name"), "exact");
  // No member is spelled "NAME", so the case-insensitive search decides and yields the one that
  // stands first.
  EXPECT_EQ(*Member(obj, "NAME"), "upper");
}

}  // namespace
}  // namespace calverin::json
