// The policy answer after its transfer: inflate, decode, parse, walk; and what a
// refused answer leaves behind (nothing).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PolicyFixture.h"
#include "platform/clock/Clock.h"
#include "server/PolicyUpdate.h"

namespace {

using policytest::Deflate;
using policytest::PolicyFixture;
using policytest::PolicyJson;
using policytest::SettingsValues;

// A policy text of exactly `length` bytes: its name and padding.
std::string PolicyOfLength(const std::u16string& name, size_t length) {
  const std::string head = "{\"policyName\":\"" + text::ToUtf8(name) + "\",\"policyKey\":\"";
  return head + std::string(length - head.size() - 2, 'x') + "\"}";
}

class PolicyAnswerTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    clock_ = std::make_shared<clk::FakeClock>(1797498000);
    clk::Set(clock_);
  }
  void TearDown() override {
    clk::Set(nullptr);
    PolicyFixture::TearDown();
  }
  // What the update pass does with one fetch: apply only a policy read whole and
  // larger than 100 compressed bytes.
  static bool Pass(const std::vector<uint8_t>& answer) {
    CPolicyUpdate p;
    const bool read = p.ReadAnswer(answer.data(), answer.size());
    if (read && p.m_nReceivedSize > 100) p.WriteRegistry();
    return read;
  }
  // The settings key and the four files the writer touches.
  std::map<std::u16string, std::vector<uint8_t>> Snapshot() {
    std::map<std::u16string, std::vector<uint8_t>> s;
    for (const auto& [name, value] : SettingsValues()) {
      std::vector<uint8_t> v = value.second;
      v.insert(v.begin(), static_cast<uint8_t>(value.first));
      s[name] = v;
    }
    for (const char16_t* f : {u"Schedule.dat", u"TovSExclude.dat", u"TovUExclude.dat", u"extpro_local.dat"})
      s[f] = FileBytes(Prog(f));
    return s;
  }
  std::shared_ptr<clk::FakeClock> clock_;
};

TEST_F(PolicyAnswerTest, WalkHandsEveryStringToItsKey) {
  struct Case {
    std::string json;
    std::vector<CString> launch;  // pathparameter: every string handed over, in order
    CString name;                 // policyName: the last one handed over
    int32_t scanzip;
  } cases[] = {
      {R"({"policyName":["a","b"]})", {}, u"b", 0},
      {R"({"pathparameter":["a","b"]})", {u"a", u"b"}, u"", 0},
      {R"({"x":{"scanzip":"1"}})", {}, u"", 1},                   // outer names are forgotten
      {R"({"scanzip":1})", {}, u"", 0},                           // only strings are applied
      {R"({"scanzip":true,"policyName":null})", {}, u"", 0},
      {R"({"scanzip":"1","scanzip":"0"})", {}, u"", 0},           // the later duplicate
      {R"({"scanzip":"0","scanzip":"1"})", {}, u"", 1},
      // Members in key order, arrays in text order, nested arrays and objects walked.
      {R"({"x":{"pathparameter":"a"},"pathparameter":"b"})", {u"b", u"a"}, u"", 0},
      {R"({"pathparameter":[["a"],{"pathparameter":"b","policyName":"n"},1,true,null,"c"]})", {u"a", u"b", u"c"}, u"n",
       0},
      {R"({"x":["1",{"pathparameter":["p"]}],"policyName":["q"]})", {u"p"}, u"q", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    CPolicyUpdate p;
    p.WalkTree(json::parse(text::FromUtf8(c.json)), u"");
    EXPECT_EQ(p.m_record.pathparameter, c.launch);
    EXPECT_EQ(p.m_record.policyName, c.name);
    EXPECT_EQ(p.m_record.scanzip, c.scanzip);
  }
  // An array's strings under the array's key, one call each: the unknown key shows it.
  CPolicyUpdate p;
  p.WalkTree(json::parse(u"{\"nokey\":[\"a\",\"b\"]}"), u"");
  const std::string log = LogText();
  EXPECT_NE(log.find("Error!! : Unknow polisy recv (nokey,a)\nError!! : Unknow polisy recv (nokey,b)\n"),
            std::string::npos);
}

TEST_F(PolicyAnswerTest, DecodeInflatesTrimsAndRefusesTinyAnswers) {
  struct Case {
    std::string inflated;
    bool ok;
    std::u16string text;
  } cases[] = {
      {"{}", false, u""},        // 2 bytes or less
      {"x", false, u""},
      {std::string("{}\0more", 7), false, u""},  // measured up to the first NUL
      {"{ }", true, u"{ }"},
      {"{}\n", true, u"{}"},
      {"{}\r\n", true, u"{}"},
      {"\t {\"a\":\"1\"}  \r\n", true, u"{\"a\":\"1\"}"},
      {"{\"a\":\"\xC3\xA9\"}", true, u"{\"a\":\"\u00e9\"}"},
      {"{\"a\":\"\xFF\"}", true, u"{\"a\":\"\uFFFD\"}"},
      {"\xE3\x80\x80{}\xE3\x80\x80", true, u"{}"},  // U+3000 is white space too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inflated);
    const std::vector<uint8_t> z = Deflate(c.inflated);
    CPolicyUpdate p;
    CString out = u"unchanged";
    EXPECT_EQ(p.DecodeAnswer(z.size(), z.data(), out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.text);
    }
    EXPECT_EQ(p.m_nReceivedSize, 0);
  }
  const std::vector<uint8_t> garbage = {'{', '"', 'a', '"', ':', '1', '}'};
  CString out;
  CPolicyUpdate p;
  EXPECT_FALSE(p.DecodeAnswer(garbage.size(), garbage.data(), out));
}

TEST_F(PolicyAnswerTest, RefusedAnswersChangeNothing) {
  // First a policy is in place, with every file the writer keeps.
  std::string padding(200, 'p');
  ASSERT_TRUE(Pass(Deflate(PolicyJson({{u"policyName", u"in place"}, {u"quickscan", u"1"}, {u"scanfile", u"f"},
                                       {u"excluderansomfile", u"r"}, {u"realtimeguard", u"1"},
                                       {u"policyKey", text::FromUtf8(padding)}}), 0)));
  std::ofstream(HostC("Prog/TovUExclude.dat"), std::ios::binary) << "user list";
  const auto before = Snapshot();
  ASSERT_EQ(before.count(u"LastGetPolicy"), 1u);
  clock_->Advance(3600 * 1000);  // a write now would show in LastGetPolicy

  const std::string good = PolicyJson({{u"policyName", u"new"}, {u"scanlevel", u"1"}, {u"policyKey",
                                                                                      text::FromUtf8(padding)}});
  std::vector<uint8_t> cut = Deflate(good, 0);
  cut.resize(cut.size() / 2);
  std::string deep = "{\"policyName\":\"deep\",\"a\":" + std::string(json::kMaxDepth, '[') +
                     std::string(json::kMaxDepth, ']') + ",\"p\":\"" + padding + "\"}";
  const std::string tooLong = PolicyOfLength(u"long", 9990);
  ASSERT_EQ(Deflate(tooLong, 0).size(), 10000u + 1);

  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    bool decodes;  // the received size is kept once the answer decoded
  } cases[] = {
      {"empty", {}, false},
      {"not a zlib stream", std::vector<uint8_t>(good.begin(), good.end()), false},
      {"a cut stream", cut, false},
      {"inflates to 2 bytes", Deflate("{}"), false},
      {"does not parse", Deflate("{\"policyName\":\"x\",\"scanlevel\":}" + padding, 0), true},
      {"an array at the root", Deflate("[" + good + "]", 0), true},
      {"text after the root", Deflate(good + "\t{}", 0), true},
      {"nests too deep", Deflate(deep, 0), true},
      {"10,001 bytes", Deflate(tooLong, 0), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CPolicyUpdate p;
    EXPECT_FALSE(p.ReadAnswer(c.answer.data(), c.answer.size()));
    EXPECT_EQ(p.m_nReceivedSize, c.decodes ? static_cast<int32_t>(c.answer.size()) : 0);
    EXPECT_TRUE(p.m_record.policyName.empty());
    EXPECT_EQ(p.m_record.scanlevel, 0);
    EXPECT_FALSE(Pass(c.answer));
    EXPECT_EQ(Snapshot(), before);
  }
  // The snapshot does see a policy applied.
  EXPECT_TRUE(Pass(Deflate(good, 0)));
  EXPECT_NE(Snapshot(), before);
}

TEST_F(PolicyAnswerTest, AcceptedAnswers) {
  // Exactly 10,000 compressed bytes is the largest answer read.
  const std::vector<uint8_t> largest = Deflate(PolicyOfLength(u"full", 9989), 0);
  ASSERT_EQ(largest.size(), 10000u);
  CPolicyUpdate p;
  EXPECT_TRUE(p.ReadAnswer(largest.data(), largest.size()));
  EXPECT_EQ(p.m_record.policyName, u"full");
  EXPECT_EQ(p.m_nReceivedSize, 10000);
  EXPECT_EQ(p.m_nError, 0);

  // A JSON text ending in CR LF parses; a short answer is read (the pass then does not
  // apply it), and its text never reaches the log, passwords included.
  const std::vector<uint8_t> small = Deflate("{\"excludesetpwd\":\"Secr3t\",\"scanzip\":\"1\"}\r\n");
  ASSERT_LT(small.size(), 100u);
  CPolicyUpdate s;
  EXPECT_TRUE(s.ReadAnswer(small.data(), small.size()));
  EXPECT_EQ(s.m_record.scanzip, 1);
  EXPECT_EQ(s.m_record.excludesetpwd, u"Secr3t");
  EXPECT_EQ(s.m_nReceivedSize, static_cast<int32_t>(small.size()));
  const std::string log = LogText();
  EXPECT_NE(log.find("** Http Data Rcve OK (size= " + std::to_string(small.size()) + ") \n** Uncompress ZIP Streem OK \n"
                     "Error!! : Read size(" + std::to_string(small.size()) + ") \n"),
            std::string::npos);
  EXPECT_EQ(log.find("Secr3t"), std::string::npos);

  // An empty object is a policy that carries nothing.
  const std::vector<uint8_t> empty = Deflate("{ }");
  CPolicyUpdate e;
  EXPECT_TRUE(e.ReadAnswer(empty.data(), empty.size()));
}

}  // namespace
