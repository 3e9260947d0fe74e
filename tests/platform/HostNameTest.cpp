// Host names and their one Windows form: the mapping itself, and every place the file
// system hands a host name to the Windows side or takes it back.
#include "platform/fs/HostName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/fs/ChangeWatcher.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/Tree.h"
#include "support/MachineRoot.h"

namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& s) {
  std::string r;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    r += b;
  }
  return r;
}

TEST(HostNameTest, EachHostNameHasOneWindowsFormAndBack) {
  struct Case {
    const char* what;
    std::string host;
    std::u16string win;
  };
  const Case cases[] = {
      {"plain", "Report 2024.doc", u"Report 2024.doc"},
      {"UTF-8 kept", "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5 \xF0\x9F\x98\x80", u"gr\u00FC\u00DF \u65E5 \U0001F600"},
      {"backslash", "a\\b.com", u"a\uF05Cb.com"},
      {"newline and tab", "x\ny\tz", u"x\uF00Ay\uF009z"},
      {"the other characters Windows forbids", "\"*:<>?|", u"\uF022\uF02A\uF03A\uF03C\uF03E\uF03F\uF07C"},
      {"allowed punctuation kept", "a+b,c;d=e[f]g{h}'~!@#$%^&().", u"a+b,c;d=e[f]g{h}'~!@#$%^&()."},
      {"stray byte", "\xFF.com", u"\uF0FF.com"},
      {"U+FFFD is a character of its own", "\xEF\xBF\xBD.com", u"\uFFFD.com"},
      {"cut sequence", "a\xE6\x97", u"a\uF0E6\uF097"},
      {"overlong slash", "\xC0\xAF", u"\uF0C0\uF0AF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uF0ED\uF0A0\uF080"},
      {"a stand-in already in the name goes byte by byte", "\xEF\x81\x9C", u"\uF0EF\uF081\uF09C"},
      {"private-use characters that stand for nothing stay", "\xEF\x80\x80\xEF\x80\xAF\xEF\x81\x81",
       u"\uF000\uF02F\uF041"},
      {"relative path", "sub/x\ny", u"sub\\x\uF00Ay"},
  };
  std::set<std::u16string> forms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wfs::FromHostName(c.host), c.win);
    EXPECT_EQ(Hex(wfs::ToHostName(c.win)), Hex(c.host));
    EXPECT_TRUE(forms.insert(c.win).second) << "two host names share a form";
  }
  // A stand-in that stands for nothing ('/' is no byte of a name) never becomes a separator.
  EXPECT_EQ(wfs::ToHostName(u"a\uF02Fb"), "a\xEF\x80\xAF" "b");
  // Windows text from code: separators either way, a raw control character as its byte,
  // an unpaired surrogate (no host name gives one) as U+FFFD.
  EXPECT_EQ(wfs::ToHostName(u"sub/a\\b"), "sub/a/b");
  EXPECT_EQ(wfs::ToHostName(u"x\ny"), "x\ny");
  EXPECT_EQ(Hex(wfs::ToHostName(std::u16string(1, char16_t(0xD800)))), Hex("\xEF\xBF\xBD"));
}

// Every byte value, alone, after a lead byte and after an ASCII letter: the form maps
// back to the same bytes and holds no control character and no character Windows
// forbids.
TEST(HostNameTest, EveryByteRoundTripsAndNoFormHoldsAForbiddenCharacter) {
  std::set<std::u16string> forms;
  size_t names = 0;
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    for (const std::string& host : {std::string(1, char(b)), std::string("\xC3") + char(b),
                                    std::string("\xE2\x82") + char(b), "a" + std::string(1, char(b))}) {
      ++names;
      const std::u16string win = wfs::FromHostName(host);
      EXPECT_EQ(Hex(wfs::ToHostName(win)), Hex(host));
      forms.insert(win);
      for (char16_t c : win) {
        EXPECT_GE(c, 0x20) << Hex(host);
        EXPECT_EQ(std::u16string_view(u"\"*:<>?\\|/").find(c), std::u16string_view::npos) << Hex(host);
      }
    }
  }
  EXPECT_EQ(forms.size(), names);
}

TEST(HostNameTest, SingleNames) {
  for (const char16_t* ok : {u"a", u"a.b", u"..a", u"\uF05C"}) EXPECT_TRUE(wfs::IsSingleName(ok)) << text::ToUtf8(ok);
  for (const std::u16string& bad : {std::u16string(), std::u16string(u"."), std::u16string(u".."),
                                   std::u16string(u"a\\b"), std::u16string(u"a/b"), std::u16string(u"a\0b", 3)})
    EXPECT_FALSE(wfs::IsSingleName(bad)) << text::ToUtf8(bad);
}

class HostNameFsTest : public testsupport::MachineRootTest {
 protected:
  // Names the Windows side could not hold, each beside the twin the old lossy mapping
  // confused it with. The content says which file was read.
  struct Planted {
    std::string host;  // relative to C:\Names
    std::u16string win;
  };
  std::vector<Planted> Plant() {
    const std::vector<Planted> files = {
        {"a\\b.com", u"a\uF05Cb.com"},  {"a/b.com", u"a\\b.com"},
        {"x\ny.com", u"x\uF00Ay.com"},  {"\xFF.com", u"\uF0FF.com"},
        {"\xEF\xBF\xBD.com", u"\uFFFD.com"}, {"\xEF\x81\x9C.com", u"\uF0EF\uF081\uF09C.com"},
        {"q?.txt", u"q\uF03F.txt"},     {"qx.txt", u"qx.txt"},
    };
    fs::create_directories(HostC("Names/a"));
    for (const Planted& p : files) std::ofstream(HostC("Names/" + p.host), std::ios::binary) << p.host;
    return files;
  }
  static std::string Read(WStr path) {
    std::vector<uint8_t> got;
    if (!wfs::ReadAll(path, got)) return "(unreadable)";
    return std::string(got.begin(), got.end());
  }
};

TEST_F(HostNameFsTest, ListingsWalksAndOpensKeepEveryNameApart) {
  const auto planted = Plant();
  std::set<std::u16string> listed;
  for (const wfs::FindData& f : wfs::List(u"C:\\Names\\*")) listed.insert(f.name);
  wfs::FolderListing listing;
  ASSERT_TRUE(wfs::ListFolder(u"C:\\Names", listing));
  std::set<std::u16string> walked;
  ASSERT_TRUE(wfs::WalkTree(u"C:\\Names", true, [&](const std::u16string& path, const wfs::FindData&) {
    walked.insert(path);
    return wfs::WalkAction::Continue;
  }));
  for (const Planted& p : planted) {
    SCOPED_TRACE(Hex(p.host));
    const std::u16string path = u"C:\\Names\\" + p.win;
    EXPECT_EQ(Read(path), p.host);  // its own content, not a twin's
    EXPECT_EQ(wfs::ToHost(path), HostC("Names/" + p.host));
    EXPECT_EQ(wfs::FromHost(HostC("Names/" + p.host)), path);
    EXPECT_TRUE(walked.count(path));
    if (p.host.find('/') != std::string::npos) continue;  // in a sub-folder
    EXPECT_TRUE(listed.count(p.win));
    const bool inListing = std::any_of(listing.entries.begin(), listing.entries.end(),
                                       [&](const wfs::FindData& e) { return e.name == p.win; });
    EXPECT_TRUE(inListing);
    wfs::File f;
    ASSERT_TRUE(f.OpenListed(listing, p.win));
    std::string got(64, '\0');
    size_t n = 0;
    ASSERT_TRUE(f.Read(got.data(), got.size(), &n));
    EXPECT_EQ(got.substr(0, n), p.host);
    wfs::FindData st;
    ASSERT_TRUE(wfs::Stat(path, st));
    EXPECT_EQ(st.name, p.win);
  }
  EXPECT_EQ(listed.size(), planted.size());  // the folder "a" stands for the file in it
  // A listed name is one entry of its folder, never a path out of it.
  wfs::File f;
  EXPECT_FALSE(f.OpenListed(listing, u"a\\b.com"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_NAME);
  EXPECT_FALSE(f.OpenListed(listing, u".."));
}

TEST_F(HostNameFsTest, NamesMadeOnTheWindowsSideAreTheHostNamesTheyStandFor) {
  fs::create_directories(HostC("Names"));
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\Names\\new\uF05Cname\uF00A.txt", "1", 1));
  EXPECT_TRUE(fs::exists(HostC("Names/new\\name\n.txt")));
  ASSERT_TRUE(wfs::CopyFile(u"C:\\Names\\new\uF05Cname\uF00A.txt", u"C:\\Names\\\uF0FF", true));
  EXPECT_TRUE(fs::exists(HostC("Names/\xFF")));
  ASSERT_TRUE(wfs::DeleteFile(u"C:\\Names\\\uF0FF"));
  EXPECT_FALSE(fs::exists(HostC("Names/\xFF")));
}

TEST_F(HostNameFsTest, ChangesComeUnderTheWindowsForm) {
  fs::create_directories(HostC("Names/sub\\dir"));
  wfs::ChangeWatcher w;
  ASSERT_TRUE(w.Open(u"C:\\Names", wfs::FILE_NOTIFY_CHANGE_SIZE | wfs::FILE_NOTIFY_CHANGE_LAST_WRITE));
  std::ofstream(HostC("Names/sub\\dir/x\ny\xFF.exe"), std::ios::binary) << "data";
  const std::u16string wanted = u"sub\uF05Cdir\\x\uF00Ay\uF0FF.exe";
  bool seen = false;
  std::vector<uint8_t> buf(10240);
  for (int i = 0; i < 50 && !seen; ++i) {
    DWORD got = 0;
    if (!w.Read(buf.data(), static_cast<DWORD>(buf.size()), &got, 2000)) continue;
    std::vector<wfs::FileNotifyRecord> records;
    ASSERT_TRUE(wfs::DecodeFileNotify(buf.data(), got, records));
    for (const auto& r : records) seen |= r.name == wanted;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
