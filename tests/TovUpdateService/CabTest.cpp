#include <gtest/gtest.h>
#include <libgcab.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fileset/Cab.h"
#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

namespace fs = std::filesystem;

std::string ReadHost(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void WriteHost(const std::string& p, const std::string& data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A cabinet with members named as given, written with libgcab directly, so tests can
// build what no well-behaved packer would.
void WriteRawCab(const std::string& hostPath, const std::vector<std::pair<std::string, std::string>>& members) {
  GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
  for (const auto& [name, data] : members) {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GCabFile* file = gcab_file_new_with_bytes(name.c_str(), bytes);
    GDateTime* dt = g_date_time_new_utc(2020, 5, 6, 7, 8, 10);
    gcab_file_set_date_time(file, dt);
    g_date_time_unref(dt);
    ASSERT_TRUE(gcab_folder_add_file(folder, file, FALSE, nullptr, nullptr));
    g_object_unref(file);
    g_bytes_unref(bytes);
  }
  GCabCabinet* cab = gcab_cabinet_new();
  ASSERT_TRUE(gcab_cabinet_add_folder(cab, folder, nullptr));
  GFile* out = g_file_new_for_path(hostPath.c_str());
  GFileOutputStream* stream = g_file_replace(out, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(gcab_cabinet_write_simple(cab, G_OUTPUT_STREAM(stream), nullptr, nullptr, nullptr, nullptr));
  g_output_stream_close(G_OUTPUT_STREAM(stream), nullptr, nullptr);
  g_object_unref(stream);
  g_object_unref(out);
  g_object_unref(cab);
  g_object_unref(folder);
}

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

class CabTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    CCab::LoadCabinetDll(u"C:\\Prog\\cabinet.dll");
    fs::create_directories(HostC("src"));
    fs::create_directories(HostC("cab"));
  }
  void TearDown() override {
    CCab::LoadCabinetDll(u"C:\\Prog\\cabinet.dll");
    MachineRootTest::TearDown();
  }
  int64_t MTime(const std::string& host) {
    struct stat st {};
    EXPECT_EQ(::stat(host.c_str(), &st), 0) << host;
    return st.st_mtime;
  }
};

TEST_F(CabTest, CompressThenExtractGivesTheSameBytesTimesAndReadOnly) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 7919) >> 3);
  WriteHost(HostC("src/report.txt"), "report body\r\n");
  WriteHost(HostC("src/error.log"), big);
  // An even second: DOS times keep two-second steps.
  const time_t when = 1600000000;
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, HostC("src/error.log").c_str(), ts, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, HostC("src/report.txt").c_str(), ts, 0), 0);
  ASSERT_TRUE(wfs::SetAttributes(u"C:\\src\\report.txt", win::FILE_ATTRIBUTE_READONLY));

  for (const char* zone : {"UTC", "Asia/Tokyo"}) {
    SCOPED_TRACE(zone);
    ScopedZone z(zone);
    CString name;
    ASSERT_TRUE(CCab::Compress({u"C:\\src\\report.txt", u"C:\\src\\error.log"}, u"C:\\cab\\", &name));
    EXPECT_EQ(name, u"error.cab");
    std::vector<CString> names;
    ASSERT_TRUE(CCab::Extract(&names, nullptr, u"C:\\cab\\error.cab", u"C:\\out"));
    EXPECT_EQ(names, (std::vector<CString>{u"report.txt", u"error.log"}));
    EXPECT_EQ(ReadHost(HostC("out/error.log")), big);
    EXPECT_EQ(ReadHost(HostC("out/report.txt")), "report body\r\n");
    EXPECT_EQ(MTime(HostC("out/error.log")), when);
    EXPECT_TRUE(wfs::GetAttributes(u"C:\\out\\report.txt") & win::FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(wfs::GetAttributes(u"C:\\out\\error.log") & win::FILE_ATTRIBUTE_READONLY);
    fs::permissions(HostC("out/report.txt"), fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(HostC("out"));
  }
}

TEST_F(CabTest, MemberTimesAreLocalTimeOfTheMachineThatPacked) {
  WriteHost(HostC("src/a.dat"), "a");
  const time_t when = 1600000000;
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, HostC("src/a.dat").c_str(), ts, 0), 0);
  {
    ScopedZone z("Asia/Tokyo");  // UTC+9, no daylight saving
    ASSERT_TRUE(CCab::Compress({u"C:\\src\\a.dat"}, u"C:\\cab", nullptr));
  }
  ASSERT_TRUE(CCab::Extract(nullptr, nullptr, u"C:\\cab\\a.cab", u"C:\\out\\"));
  // The same wall-clock fields read in UTC are nine hours later.
  EXPECT_EQ(MTime(HostC("out/a.dat")), when + 9 * 3600);
}

TEST_F(CabTest, MemberSubfoldersAreCreatedUnderTheDestination) {
  WriteRawCab(HostC("cab/s.cab"), {{"Plugins\\deep\\x.dat", "xx"}, {"y.dat", "yy"}});
  std::vector<CString> names;
  ASSERT_TRUE(CCab::Extract(&names, nullptr, u"C:\\cab\\s.cab", u"C:\\out"));
  EXPECT_EQ(ReadHost(HostC("out/Plugins/deep/x.dat")), "xx");
  EXPECT_EQ(ReadHost(HostC("out/y.dat")), "yy");
  EXPECT_EQ(names, (std::vector<CString>{u"Plugins\\deep\\x.dat", u"y.dat"}));
}

TEST_F(CabTest, MemberNamesThatLeaveTheDestinationFailTheWholeCabinet) {
  const std::vector<std::string> bad = {"..\\x.dat", "C:\\x.dat", "\\x.dat", "a\\..\\..\\x.dat", "/x.dat",
                                        "a\\\\x.dat", "a/../../x.dat", "x:y.dat", "..."};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    WriteRawCab(HostC("cab/bad.cab"), {{"first.dat", "1"}, {name, "evil"}});
    EXPECT_FALSE(CCab::Extract(nullptr, nullptr, u"C:\\cab\\bad.cab", u"C:\\out\\in"));
    // Nothing at all was written, neither the good member nor the bad one.
    EXPECT_FALSE(fs::exists(HostC("out")));
    EXPECT_FALSE(fs::exists(HostC("x.dat")));
    EXPECT_FALSE(fs::exists(HostC("out/x.dat")));
  }
}

TEST_F(CabTest, ANonCabinetCreatesNothing) {
  WriteHost(HostC("cab/not.cab"), std::string(200, 'Z'));
  WriteHost(HostC("cab/short.cab"), "MSCF");
  for (const char16_t* p : {u"C:\\cab\\not.cab", u"C:\\cab\\short.cab", u"C:\\cab\\missing.cab"}) {
    EXPECT_FALSE(CCab::Extract(nullptr, nullptr, p, u"C:\\out"));
    EXPECT_FALSE(fs::exists(HostC("out")));
  }
  // A damaged body after a good header fails too, leaving no member behind.
  WriteRawCab(HostC("cab/ok.cab"), {{"m.dat", std::string(5000, 'q')}});
  std::string bytes = ReadHost(HostC("cab/ok.cab"));
  bytes.resize(bytes.size() - 40);
  WriteHost(HostC("cab/cut.cab"), bytes);
  EXPECT_FALSE(CCab::Extract(nullptr, nullptr, u"C:\\cab\\cut.cab", u"C:\\out"));
  EXPECT_FALSE(fs::exists(HostC("out/m.dat")));
  if (fs::exists(HostC("out"))) {
    EXPECT_TRUE(fs::is_empty(HostC("out")));
  }
}

TEST_F(CabTest, ACabinetOfASetIsRefused) {
  WriteRawCab(HostC("cab/ok.cab"), {{"m.dat", "m"}});
  std::string bytes = ReadHost(HostC("cab/ok.cab"));
  bytes[30] = static_cast<char>(bytes[30] | 0x02);  // "a next cabinet follows"
  WriteHost(HostC("cab/set.cab"), bytes);
  EXPECT_FALSE(CCab::Extract(nullptr, nullptr, u"C:\\cab\\set.cab", u"C:\\out"));
  EXPECT_FALSE(fs::exists(HostC("out/m.dat")));
}

TEST_F(CabTest, CallbackSeesEachFileAndMinusOneStops) {
  WriteRawCab(HostC("cab/three.cab"), {{"a.dat", "a"}, {"b.dat", "b"}, {"c.dat", "c"}});
  struct Seen {
    std::vector<CString> paths;
    int stopAt = -1;
  } seen;
  CabExtractContext ctx;
  ctx.user = &seen;
  ctx.callback = [](const CString& path, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->paths.push_back(path);
    return static_cast<int>(s->paths.size()) - 1 == s->stopAt ? -1 : 0;
  };
  ASSERT_TRUE(CCab::Extract(nullptr, &ctx, u"C:\\cab\\three.cab", u"C:\\all"));
  EXPECT_EQ(seen.paths, (std::vector<CString>{u"C:\\all\\a.dat", u"C:\\all\\b.dat", u"C:\\all\\c.dat"}));

  seen = Seen{{}, 1};
  EXPECT_FALSE(CCab::Extract(nullptr, &ctx, u"C:\\cab\\three.cab", u"C:\\stop"));
  EXPECT_EQ(seen.paths.size(), 2u);
  EXPECT_TRUE(fs::exists(HostC("stop/b.dat")));
  EXPECT_FALSE(fs::exists(HostC("stop/c.dat")));
  // No staging leftovers beside the placed files.
  int entries = 0;
  for (auto& e : fs::directory_iterator(HostC("stop"))) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2);
}

TEST_F(CabTest, CompressNameRuleAndFailures) {
  WriteHost(HostC("src/report.txt"), "r");
  WriteHost(HostC("src/noext"), "n");
  CString name = u"UserFile.cab";
  ASSERT_TRUE(CCab::Compress({u"C:\\src\\report.txt"}, u"C:\\cab\\", &name));
  EXPECT_TRUE(fs::exists(HostC("cab/UserFile.cab")));
  ASSERT_TRUE(CCab::Compress({u"C:\\src\\noext"}, u"C:\\cab\\", nullptr));
  EXPECT_TRUE(fs::exists(HostC("cab/noext.cab")));

  struct Bad {
    const char* why;
    std::vector<CString> sources;
    const char16_t* name;
  };
  const Bad bad[] = {
      {"missing source", {u"C:\\src\\report.txt", u"C:\\src\\gone.txt"}, nullptr},
      {"folder source", {u"C:\\src"}, nullptr},
      {"no source", {}, nullptr},
      {"name with a folder", {u"C:\\src\\report.txt"}, u"..\\up.cab"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    CString n = b.name ? CString(b.name) : CString();
    EXPECT_FALSE(CCab::Compress(b.sources, u"C:\\cab2\\", b.name ? &n : nullptr));
  }
  EXPECT_FALSE(fs::exists(HostC("cab2")));
  EXPECT_FALSE(fs::exists(HostC("up.cab")));
  EXPECT_FALSE(fs::exists(HostC("cab/gone.cab")));
}

TEST_F(CabTest, UnboundLibraryFailsEverything) {
  WriteHost(HostC("src/a.dat"), "a");
  ASSERT_TRUE(CCab::Compress({u"C:\\src\\a.dat"}, u"C:\\cab\\", nullptr));
  CCab::UnbindForTest();
  EXPECT_FALSE(CCab::Extract(nullptr, nullptr, u"C:\\cab\\a.cab", u"C:\\out"));
  EXPECT_FALSE(CCab::Compress({u"C:\\src\\a.dat"}, u"C:\\cab\\", nullptr));
  EXPECT_FALSE(fs::exists(HostC("out")));
}

}  // namespace
