#include <gtest/gtest.h>
#include <libgcab.h>
#include <zlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fileset/Cab.h"
#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" as written. A file that can't be opened reads as an empty string, so a
// comparison with expected content fails without a separate existence check.
std::string ReadHost(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
// The stream is a temporary that closes at the end of the statement, so the data is written out
// before the caller goes on to read or pack the file.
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
    // A failed ASSERT returns from this helper and not from the calling test, which goes on with
    // the failure recorded.
    ASSERT_TRUE(gcab_folder_add_file(folder, file, FALSE, nullptr, nullptr));
    g_object_unref(file);
    g_bytes_unref(bytes);
  }
  GCabCabinet* cab = gcab_cabinet_new();
  ASSERT_TRUE(gcab_cabinet_add_folder(cab, folder, nullptr));
  GFile* out = g_file_new_for_path(hostPath.c_str());
  // Replacing an existing file lets the looping tests write their cases to the same cabinet path
  // one after another.
  GFileOutputStream* stream = g_file_replace(out, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(gcab_cabinet_write_simple(cab, G_OUTPUT_STREAM(stream), nullptr, nullptr, nullptr, nullptr));
  g_output_stream_close(G_OUTPUT_STREAM(stream), nullptr, nullptr);
  g_object_unref(stream);
  g_object_unref(out);
  g_object_unref(cab);
  g_object_unref(folder);
}

// A cabinet laid out byte by byte from the format, not by the library the code reads
// it with: the header, one folder, the files, then the data blocks with the format's
// checksum. MSZIP blocks are "CK" and a raw deflate stream each.
struct LaidOutMember {
  std::string name;
  std::string data;
  uint16_t date;  // DOS date and time
  uint16_t time;
  uint16_t attribs;
};

// Cabinet fields are little-endian, so the low byte goes first: 0x1234 is stored as 34 12.
void Put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
// The low half goes first to keep the whole value little-endian: 36 becomes 24 00 00 00 in hex.
void Put32(std::string& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v & 0xffff));
  Put16(b, static_cast<uint16_t>(v >> 16));
}

// XOR of the little-endian 32-bit words; the 1 to 3 bytes left over count with the
// first of them highest.
uint32_t CabChecksum(const std::string& b, uint32_t seed) {
  // Starting from the seed lets one checksum continue from another, which LayOutCab uses to join a
  // block's body and its size fields.
  uint32_t sum = seed;
  size_t i = 0;
  for (; i + 4 <= b.size(); i += 4)
    sum ^= static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8 | static_cast<uint8_t>(b[i + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[i + 3])) << 24;
  uint32_t last = 0;
  // Shifting earlier bytes up puts the first leftover highest: 61 62 63 gives 0x616263, the
  // reverse of the order used for full words. With no bytes left over, last stays 0 and the XOR
  // changes nothing.
  for (; i < b.size(); ++i) last = last << 8 | static_cast<uint8_t>(b[i]);
  return sum ^ last;
}

std::string RawDeflate(const std::string& in) {
  z_stream z{};
  // Negative window bits make zlib write a bare deflate stream without its own header and trailer,
  // which is what must follow "CK" in an MSZIP block.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is sized from deflateBound so that the single Z_FINISH call below can complete;
  // with too little room it would not return Z_STREAM_END.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string LayOutCab(const std::vector<LaidOutMember>& members, bool mszip) {
  std::string all;
  for (const auto& m : members) all += m.data;
  std::vector<std::string> blocks;  // each with its header
  // Members are joined into one stream and cut every 32768 bytes regardless of where a member
  // ends. The 70009 bytes of the layout test give blocks of 32768, 32768 and 4473. The second
  // condition makes one block even when there is no data at all.
  for (size_t at = 0; at < all.size() || blocks.empty(); at += 32768) {
    const std::string plain = all.substr(at, 32768);
    // Each block is deflated on its own with no history from the one before, so no back-reference
    // crosses a block boundary.
    const std::string body = mszip ? "CK" + RawDeflate(plain) : plain;
    std::string sizes;
    Put16(sizes, static_cast<uint16_t>(body.size()));
    Put16(sizes, static_cast<uint16_t>(plain.size()));
    std::string block;
    // The body is summed first and its result seeds the sum over the two size fields, although the
    // sizes come before the body in the file. The sum itself is stored ahead of both.
    Put32(block, CabChecksum(sizes, CabChecksum(body, 0)));
    blocks.push_back(block + sizes + body);
    if (plain.empty()) break;
  }
  std::string files;
  uint32_t offset = 0;
  for (const auto& m : members) {
    Put32(files, static_cast<uint32_t>(m.data.size()));
    // The offset is the member's position in the uncompressed stream. An empty member does not
    // advance it: sizes 0, 9 and 70000 get offsets 0, 0 and 9.
    Put32(files, offset);
    Put16(files, 0);  // folder 0
    Put16(files, m.date);
    Put16(files, m.time);
    Put16(files, m.attribs);
    files += m.name;
    files += '\0';
    offset += static_cast<uint32_t>(m.data.size());
  }
  const uint32_t headerSize = 36, folderSize = 8;
  // Data blocks start right after the file entries, each of which takes 16 bytes plus the name and
  // its NUL. For names of 9, 10 and 11 characters that is 26 + 27 + 28 = 81, so the data starts at
  // 36 + 8 + 81 = 125.
  const uint32_t dataStart = headerSize + folderSize + static_cast<uint32_t>(files.size());
  std::string data;
  for (const auto& b : blocks) data += b;
  std::string cab = "MSCF";
  Put32(cab, 0);
  Put32(cab, dataStart + static_cast<uint32_t>(data.size()));  // cbCabinet
  Put32(cab, 0);
  Put32(cab, headerSize + folderSize);  // coffFiles
  Put32(cab, 0);
  cab += '\x03';  // version 1.3
  cab += '\x01';
  Put16(cab, 1);  // folders
  Put16(cab, static_cast<uint16_t>(members.size()));
  Put16(cab, 0);     // flags
  Put16(cab, 0x1234);  // set id
  Put16(cab, 0);     // number in the set
  // The 36-byte header is complete here and the folder's 8 bytes follow: where its data starts,
  // how many blocks it has, and the compression type, 1 for MSZIP or 0 for stored.
  Put32(cab, dataStart);
  Put16(cab, static_cast<uint16_t>(blocks.size()));
  Put16(cab, mszip ? 1 : 0);
  return cab + files + data;
}

// Switches the process's time zone for a scope; tzset makes the C library take up the changed
// variable. The end of the scope sets UTC, not the zone found at the start, so nested scopes would
// not give the outer zone back.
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
    // Binds the library again because UnboundLibraryFailsEverything leaves it unbound, and the
    // binding outlives the test object.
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
  // At 200000 bytes the content needs seven 32768-byte blocks, so the round trip crosses block
  // boundaries. The product stays below 2^31 for the largest i, so it does not overflow an int.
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
    // Packing and extracting under the same zone cancels the conversion to local time, so the file
    // time must come back unchanged in Tokyo as well as in UTC.
    ScopedZone z(zone);
    CString name;
    ASSERT_TRUE(CCab::Compress({u"C:\\src\\report.txt", u"C:\\src\\error.log"}, u"C:\\cab\\", &name));
    // The name went in empty, and the cabinet is called after error.log, the second source, with
    // its extension replaced. The chosen name is handed back through the pointer.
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
    // Clears the output so that the second zone's checks can't be met by files from the first
    // pass.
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
  // The zone is UTC again by now. The file was packed at 12:26:40 UTC, stored as 21:26:40 Tokyo
  // time, and that reading is now taken as UTC, which gives 1600032400.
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

// A small cabinet that expands past the bound (a cabinet bomb) writes nothing at all.
TEST_F(CabTest, ExtractionStopsAtItsBoundBeforeWritingAnything) {
  constexpr uint64_t kBound = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    bool ok;
  };
  // In the second case each member fits by itself, but 524289 + 524288 is one byte over 1048576,
  // so the total has to be counted across members. The third case shows that reaching the bound
  // exactly is still allowed.
  const Case cases[] = {
      {"one member expanding eightfold past the bound", {{"bomb.dat", std::string(8 * kBound, '\0')}}, false},
      {"members adding up past the bound",
       {{"a.dat", std::string(kBound / 2 + 1, 'a')}, {"b.dat", std::string(kBound / 2, 'b')}}, false},
      {"members filling the bound exactly",
       {{"a.dat", std::string(kBound / 2, 'a')}, {"b.dat", std::string(kBound / 2, 'b')}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRawCab(HostC("cab/c.cab"), c.members);
    // Keeps the cabinet itself far below the bound, so a refusal must come from the expanded size
    // and not from the size of the file.
    ASSERT_LT(fs::file_size(HostC("cab/c.cab")), 64u * 1024);
    CabExtractContext ctx;
    ctx.maxBytes = kBound;
    EXPECT_EQ(CCab::Extract(nullptr, &ctx, u"C:\\cab\\c.cab", u"C:\\out"), c.ok);
    if (c.ok) {
      EXPECT_EQ(fs::file_size(HostC("out/a.dat")) + fs::file_size(HostC("out/b.dat")), kBound);
    } else {
      EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_TOO_LARGE);
      EXPECT_FALSE(fs::exists(HostC("out")));
    }
    fs::remove_all(HostC("out"));
  }
}

TEST_F(CabTest, MemberNamesThatLeaveTheDestinationFailTheWholeCabinet) {
  const std::vector<std::string> bad = {"..\\x.dat", "C:\\x.dat", "\\x.dat", "a\\..\\..\\x.dat", "/x.dat",
                                        "a\\\\x.dat", "a/../../x.dat", "x:y.dat", "..."};
  // The harmless member comes first, so an extractor that checked names one at a time while
  // writing would leave first.dat behind and fail the test.
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    WriteRawCab(HostC("cab/bad.cab"), {{"first.dat", "1"}, {name, "evil"}});
    // The destination is two levels deep so that an escape lands where the checks look: "..\x.dat"
    // would become C:\out\x.dat, and a rooted name would become C:\x.dat.
    EXPECT_FALSE(CCab::Extract(nullptr, nullptr, u"C:\\cab\\bad.cab", u"C:\\out\\in"));
    // Nothing at all was written, neither the good member nor the bad one.
    EXPECT_FALSE(fs::exists(HostC("out")));
    EXPECT_FALSE(fs::exists(HostC("x.dat")));
    EXPECT_FALSE(fs::exists(HostC("out/x.dat")));
  }
}

TEST_F(CabTest, ANonCabinetCreatesNothing) {
  // The first file has no cabinet signature; the second has the signature and then ends before the
  // rest of the header.
  WriteHost(HostC("cab/not.cab"), std::string(200, 'Z'));
  WriteHost(HostC("cab/short.cab"), "MSCF");
  for (const char16_t* p : {u"C:\\cab\\not.cab", u"C:\\cab\\short.cab", u"C:\\cab\\missing.cab"}) {
    EXPECT_FALSE(CCab::Extract(nullptr, nullptr, p, u"C:\\out"));
    EXPECT_FALSE(fs::exists(HostC("out")));
  }
  // A damaged body after a good header fails too, leaving no member behind.
  WriteRawCab(HostC("cab/ok.cab"), {{"m.dat", std::string(5000, 'q')}});
  std::string bytes = ReadHost(HostC("cab/ok.cab"));
  // The header still declares the full length, so the file ends before the data it promises.
  bytes.resize(bytes.size() - 40);
  WriteHost(HostC("cab/cut.cab"), bytes);
  EXPECT_FALSE(CCab::Extract(nullptr, nullptr, u"C:\\cab\\cut.cab", u"C:\\out"));
  EXPECT_FALSE(fs::exists(HostC("out/m.dat")));
  // The destination folder may exist after this failure, but it has to be empty, which also rules
  // out a leftover staging file.
  if (fs::exists(HostC("out"))) {
    EXPECT_TRUE(fs::is_empty(HostC("out")));
  }
}

TEST_F(CabTest, ACabinetOfASetIsRefused) {
  WriteRawCab(HostC("cab/ok.cab"), {{"m.dat", "m"}});
  std::string bytes = ReadHost(HostC("cab/ok.cab"));
  // Byte 30 is the low byte of the flags: 24 bytes of signature and 32-bit fields, 2 of version,
  // then 2 each for the folder and file counts. The OR leaves the other flag bits as they were.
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
    // The path has just been added, so size minus one is the index of the current file. With
    // stopAt at -1 it never matches and extraction runs to the end.
    return static_cast<int>(s->paths.size()) - 1 == s->stopAt ? -1 : 0;
  };
  ASSERT_TRUE(CCab::Extract(nullptr, &ctx, u"C:\\cab\\three.cab", u"C:\\all"));
  EXPECT_EQ(seen.paths, (std::vector<CString>{u"C:\\all\\a.dat", u"C:\\all\\b.dat", u"C:\\all\\c.dat"}));

  // Assigning to seen clears the paths but keeps the object's address, so ctx.user stays valid.
  // Stopping at index 1 means the callback returns -1 for b.dat.
  seen = Seen{{}, 1};
  EXPECT_FALSE(CCab::Extract(nullptr, &ctx, u"C:\\cab\\three.cab", u"C:\\stop"));
  EXPECT_EQ(seen.paths.size(), 2u);
  // A file is already in place when the callback hears of it, so the one that asks for the stop
  // stays, and the next is not placed.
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
  // A null name pointer is accepted and the name then comes from the source; without an extension
  // to replace, ".cab" is simply added.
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
  // C:\cab2 did not exist before, so its absence shows that each bad request failed without
  // creating the destination folder.
  EXPECT_FALSE(fs::exists(HostC("cab2")));
  EXPECT_FALSE(fs::exists(HostC("up.cab")));
  EXPECT_FALSE(fs::exists(HostC("cab/gone.cab")));
}

TEST_F(CabTest, CabinetsLaidOutFromTheFormatExtractWithNamesSizesTimesAndReadOnly) {
  std::string big;
  // Eight repeating letters, shifted by 0, 1 or 2 every 4096 bytes, compress well yet differ
  // between stretches, so misplaced data would show up in the comparison.
  for (int i = 0; i < 70000; ++i) big += static_cast<char>("cabinet "[i % 8] + (i / 4096) % 3);
  // 2021-03-04 05:06:08 and 1999-12-31 23:59:58 as DOS dates and times.
  const uint16_t d1 = ((2021 - 1980) << 9) | (3 << 5) | 4, t1 = (5 << 11) | (6 << 5) | (8 / 2);
  // A DOS date packs years since 1980, month and day, and a DOS time packs hours, minutes and half
  // seconds. Here d2 is 19, 12, 31, or 0x279F, and t2 is 23, 59, 29, or 0xBF7D.
  const uint16_t d2 = ((1999 - 1980) << 9) | (12 << 5) | 31, t2 = (23 << 11) | (59 << 5) | (58 / 2);
  const std::vector<LaidOutMember> members = {
      {"empty.dat", "", d1, t1, 0x20},
      {"readme.txt", "read me\r\n", d1, t1, 0x21},  // read-only, archive
      {"sub\\big.bin", big, d2, t2, 0x20},
  };
  // Member times are read as local time, so the zone is fixed to make the epoch values expected
  // below hold.
  ScopedZone z("UTC");
  for (const bool mszip : {false, true}) {
    SCOPED_TRACE(mszip ? "MSZIP" : "stored");
    WriteHost(HostC("cab/laid.cab"), LayOutCab(members, mszip));
    std::vector<CString> names;
    ASSERT_TRUE(CCab::Extract(&names, nullptr, u"C:\\cab\\laid.cab", u"C:\\out"));
    EXPECT_EQ(names, (std::vector<CString>{u"empty.dat", u"readme.txt", u"sub\\big.bin"}));
    EXPECT_EQ(ReadHost(HostC("out/readme.txt")), "read me\r\n");
    EXPECT_EQ(ReadHost(HostC("out/sub/big.bin")), big);
    EXPECT_EQ(fs::file_size(HostC("out/sub/big.bin")), big.size());
    EXPECT_EQ(fs::file_size(HostC("out/empty.dat")), 0u);
    EXPECT_EQ(MTime(HostC("out/readme.txt")), 1614834368);
    EXPECT_EQ(MTime(HostC("out/sub/big.bin")), 946684798);
    EXPECT_TRUE(wfs::GetAttributes(u"C:\\out\\readme.txt") & win::FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(wfs::GetAttributes(u"C:\\out\\sub\\big.bin") & win::FILE_ATTRIBUTE_READONLY);
    fs::permissions(HostC("out/readme.txt"), fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(HostC("out"));
  }
}

TEST_F(CabTest, UnboundLibraryFailsEverything) {
  WriteHost(HostC("src/a.dat"), "a");
  // Packing while the library is still bound leaves a good cabinet on disk, so the failed
  // extraction below can't be put down to a missing file.
  ASSERT_TRUE(CCab::Compress({u"C:\\src\\a.dat"}, u"C:\\cab\\", nullptr));
  CCab::UnbindForTest();
  EXPECT_FALSE(CCab::Extract(nullptr, nullptr, u"C:\\cab\\a.cab", u"C:\\out"));
  EXPECT_FALSE(CCab::Compress({u"C:\\src\\a.dat"}, u"C:\\cab\\", nullptr));
  EXPECT_FALSE(fs::exists(HostC("out")));
}

}  // namespace
