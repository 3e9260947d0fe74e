#include <gtest/gtest.h>

#include <string>

#include "common/StringUtil.h"
#include "platform/text/Text.h"
#include "server/Json.h"

namespace {

// A short readable picture of a parsed value, to compare whole trees in one line:
// null, true/false, i:5, d:2.5, "text" (units above 0x7E as \uXXXX), [a,b], {k:v,...}.
std::string Show(const json::value& v) {
  if (json::is_empty(v)) return "null";
  if (const bool* b = json::get<bool>(v)) return *b ? "true" : "false";
  if (const int32_t* i = json::get<int32_t>(v)) return "i:" + std::to_string(*i);
  if (const double* d = json::get<double>(v)) {
    char buf[64];
    snprintf(buf, sizeof buf, "d:%g", *d);
    return buf;
  }
  if (const std::u16string* s = json::get<std::u16string>(v)) {
    std::string out = "\"";
    for (char16_t c : *s) {
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else {
        char buf[8];
        snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
        out += buf;
      }
    }
    return out + "\"";
  }
  if (const json::array* a = json::get<json::array>(v)) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) out += (i ? "," : "") + Show((*a)[i]);
    return out + "]";
  }
  if (const json::object* o = json::get<json::object>(v)) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, m] : *o) {
      out += (first ? "" : ",") + text::ToUtf8(k) + ":" + Show(m);
      first = false;
    }
    return out + "}";
  }
  return "?";
}

std::string Parse(const std::u16string& text) {
  const json::value v = json::parse(text);
  EXPECT_TRUE(v != nullptr);
  return Show(v);
}

TEST(JsonTest, ParsesOrRefusesWholeTexts) {
  struct Case {
    std::u16string text;
    std::string tree;  // "null": the parse failed
  } cases[] = {
      {u"{}", "{}"},
      {u"[]", "null"},                    // the root must be an object
      {u"[1]", "null"},
      {u"\"a\"", "null"},
      {u"", "null"},
      {u"{}  ", "{}"},                    // spaces may follow the root ...
      {u"{}\t", "null"},                  // ... no other white space
      {u"{}\r\n", "null"},
      {u"{}\u3000", "null"},
      {u"{} x", "null"},
      {u"  \t\r\n{}", "{}"},              // any white space before tokens
      {u"\u3000{\u2003\"a\"\u00A0:\u20281}", "{a:i:1}"},
      {u"{ \"a\" : [ 1 , 2.5 , true , null , \"s\" ] }", "{a:[i:1,d:2.5,true,null,\"s\"]}"},
      {u"{\"a\":{\"b\":{}},\"c\":[[],{}]}", "{a:{b:{}},c:[[],{}]}"},
      // Members are kept by key; of two with the same key the later one wins.
      {u"{\"b\":1,\"a\":2}", "{a:i:2,b:i:1}"},
      {u"{\"a\":\"1\",\"a\":\"2\"}", "{a:\"2\"}"},
      {u"{\"a\":\"1\",\"b\":0,\"a\":\"2\",\"a\":\"3\"}", "{a:\"3\",b:i:0}"},
      {u"{\"\":1}", "{:i:1}"},
      // Numbers: 32-bit integers, else reals; an integer that does not fit fails.
      {u"{\"n\":2147483647}", "{n:i:2147483647}"},
      {u"{\"n\":-2147483648}", "{n:i:-2147483648}"},
      {u"{\"n\":2147483648}", "null"},
      {u"{\"n\":-2147483649}", "null"},
      {u"{\"n\":2147483648.0}", "{n:d:2.14748e+09}"},
      {u"{\"n\":+5}", "{n:i:5}"},
      {u"{\"n\":05}", "{n:i:5}"},
      {u"{\"n\":1e3}", "{n:d:1000}"},
      {u"{\"n\":-1.5E-2}", "{n:d:-0.015}"},
      {u"{\"n\":.5}", "{n:d:0.5}"},
      {u"{\"n\":5.}", "{n:d:5}"},
      {u"{\"n\":.}", "null"},
      {u"{\"n\":-}", "null"},
      {u"{\"n\":1e}", "null"},
      {u"{\"n\":1 2}", "null"},
      {u"{\"n\":1\u4E00}", "null"},        // a unit above 0xFF right after a digit
      {u"{\"n\":\u0661}", "null"},          // a digit of another script is no digit
      // Words are whole and case-sensitive.
      {u"{\"t\":true,\"f\":false,\"z\":null}", "{f:false,t:true,z:null}"},
      {u"{\"t\":True}", "null"},
      {u"{\"t\":tru}", "null"},
      {u"{\"t\":nul}", "null"},
      // Syntax errors anywhere fail the whole text.
      {u"{\"a\":1,}", "null"},
      {u"{\"a\":[1,]}", "null"},
      {u"{\"a\":1 \"b\":2}", "null"},
      {u"{a:1}", "null"},
      {u"{'a':1}", "null"},
      {u"{\"a\":'x'}", "null"},
      {u"{\"a\"}", "null"},
      {u"{\"a\":}", "null"},
      {u"{\"a\":1", "null"},
      {u"{\"a\":1}}", "null"},
      {u"{,}", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text));
    EXPECT_EQ(Parse(c.text), c.tree);
  }
}

TEST(JsonTest, StringsAndEscapes) {
  struct Case {
    std::u16string text;  // the value of member s
    std::string tree;
  } cases[] = {
      {u"\"\"", "\"\""},
      {u"\"\\u00e9\"", "\"\\u00E9\""},
      {u"\"\\u00E9x\"", "\"\\u00E9x\""},
      {u"\"\\/\\\\\\\"\"", "\"/\\\"\""},
      {u"\"\\b\\f\\n\\r\\t\"", "\"\\u0008\\u000C\\u000A\\u000D\\u0009\""},
      // One unit per escape: a surrogate pair takes two, and a lone surrogate stays.
      {u"\"\\uD83D\\uDE00\"", "\"\\uD83D\\uDE00\""},
      {u"\"\\uD800\"", "\"\\uD800\""},
      {u"\"\\uDC00a\"", "\"\\uDC00a\""},
      {u"\"\\u0000\"", "\"\\u0000\""},
      // Raw units of any kind, control characters and line breaks included.
      {u"\"a\tb\nc\"", "\"a\\u0009b\\u000Ac\""},
      {u"\"\U0001F600\"", "\"\\uD83D\\uDE00\""},
      {std::u16string(u"\"a") + u'\xDC00' + u"\"", "\"a\\uDC00\""},
      {u"\" keep  spaces \"", "\" keep  spaces \""},
      // A backslash before any other character, or a short \u, is no string.
      {u"\"\\a\"", "null"},
      {u"\"\\x41\"", "null"},
      {u"\"\\U00e9\"", "null"},
      {u"\"\\u00e\"", "null"},
      {u"\"\\u00g9\"", "null"},
      {u"\"\\\"", "null"},
      {u"\"abc", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text));
    const std::string tree = Parse(u"{\"s\":" + c.text + u"}");
    EXPECT_EQ(tree, c.tree == "null" ? "null" : "{s:" + c.tree + "}");
  }
}

std::u16string Nested(int depth, char16_t open, char16_t close) {
  // The root object plus depth - 1 levels below it under the key "a".
  std::u16string t = u"{\"a\":";
  for (int i = 1; i < depth; ++i) t += open;
  t += u"1";
  for (int i = 1; i < depth; ++i) t += close;
  return t + u"}";
}

TEST(JsonTest, NestingLimit) {
  EXPECT_NE(Parse(Nested(json::kMaxDepth, u'[', u']')), "null");
  EXPECT_EQ(Parse(Nested(json::kMaxDepth + 1, u'[', u']')), "null");

  std::u16string objects = u"1";
  for (int i = 0; i < json::kMaxDepth; ++i) objects = u"{\"k\":" + objects + u"}";
  EXPECT_NE(Parse(objects), "null");
  EXPECT_EQ(Parse(u"{\"k\":" + objects + u"}"), "null");

  // Brackets inside strings do not count, escaped quotes included.
  const std::u16string inString = u"{\"a\":\"" + std::u16string(1000, u'[') + u"\\\"{{{\"}";
  EXPECT_NE(Parse(inString), "null");

  // Far too deep, and unbalanced: refused at once, without recursion.
  EXPECT_EQ(Parse(std::u16string(500000, u'[')), "null");
  EXPECT_EQ(Parse(u"{\"a\":" + std::u16string(500000, u'{')), "null");
}

TEST(JsonTest, NestingDepthCountsStructureOnly) {
  struct Case {
    std::u16string text;
    int depth;
  } cases[] = {
      {u"", 0},
      {u"{}", 1},
      {u"{[{}]}", 3},
      {u"{}{}[]", 1},
      {u"]]]{", 1},
      {u"{\"[[\"}", 1},
      {u"{\"\\\"[[\"}", 1},
      {u"{\"\\\\\"[[]]}", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text));
    EXPECT_EQ(json::NestingDepth(c.text.data(), c.text.data() + c.text.size(), 100), c.depth);
  }
}

TEST(JsonTest, WhiteSpaceTableIsFixed) {
  for (char16_t c : {u'\t', u'\n', u'\v', u'\f', u'\r', u' ', u'\u0085', u'\u00A0', u'\u1680', u'\u2000', u'\u200A',
                     u'\u2028', u'\u2029', u'\u202F', u'\u205F', u'\u3000'})
    EXPECT_TRUE(Util::IsWideSpace(c)) << static_cast<int>(c);
  for (char16_t c : {u'\0', u'\b', u'\x0E', u'\x1F', u'a', u'\u200B', u'\uFEFF', u'\u180E', u'\u3001'})
    EXPECT_FALSE(Util::IsWideSpace(c)) << static_cast<int>(c);
}

}  // namespace
