/*
 * Keeps a Windows registry in one SQLite file: keys are rows that point to their parent, values
 * are rows under a key id, and names match by an upper-cased fold. A registry call runs inside
 * Guard, which takes the one recursive lock, gets the connection from Registry::Db and turns a
 * thrown RegError into a return code. Inside, Target and Resolve turn a handle into a key,
 * CheckAccess or Require tests rights, and Touch stamps a change in the same transaction as the
 * data. A detached poller compares those stamps to wake watchers. WriteTogether spans several
 * calls with one transaction, in which each call becomes a savepoint.
 */
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/security/FileSecurity.h"

namespace win {
// These are numbers in pointer form and are compared, not dereferenced. AddHandle keeps its own
// numbers below 0x7FFFFFF0, so an opened key cannot be mistaken for one of them.
HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003});
HKEY const HKEY_PERFORMANCE_DATA = reinterpret_cast<HKEY>(uintptr_t{0x80000004});
HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(uintptr_t{0x80000005});
HKEY const HKEY_DYN_DATA = reinterpret_cast<HKEY>(uintptr_t{0x80000006});
}  // namespace win

namespace {

using namespace win;
using Bytes = std::vector<uint8_t>;

// The two root ids are written into each new database by Initialise, so changing them would
// misread databases that already exist.
constexpr int64_t kMachineId = 1;  // HKEY_LOCAL_MACHINE's row
constexpr int64_t kUsersId = 2;    // HKEY_USERS's row
constexpr int kSchemaVersion = 1;
// Counted in UTF-16 units for one path component, not for the whole path.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// How long SQLite waits for another connection's lock. After that the call fails as busy, which
// MapSqlite reports as ERROR_REGISTRY_IO_FAILED.
constexpr int kBusyTimeoutMs = 10000;
// Watchers learn of a change at the next poll, so this is roughly the longest delay of a
// notification.
constexpr int kPollMs = 50;

// Internal failure carrying the Windows error code; caught at every entry point.
struct RegError {
  LONG code;
};

[[noreturn]] void Throw(LONG code) { throw RegError{code}; }

// The name as stored: UTF-16LE bytes.
Bytes NameBytes(WStr s) {
  Bytes b(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
    b[2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
  }
  return b;
}

std::u16string NameFromBytes(const Bytes& b) {
  // Halving the size drops an odd last byte: 5 bytes give 2 units.
  std::u16string s(b.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

// The comparison key: upper-cased UTF-16 units, big-endian, so that a byte-wise
// comparison orders names as Windows orders subkeys.
Bytes FoldBytes(WStr s) {
  // The byte order matters to the index. "Z" is 00 5A and U+0100 is 01 00, so "Z" sorts first as
  // its number says; low byte first would compare 5A with 00 and reverse them.
  const std::u16string u = text::Upper(s);
  Bytes b(u.size() * 2);
  for (size_t i = 0; i < u.size(); ++i) {
    b[2 * i] = static_cast<uint8_t>(u[i] >> 8);
    b[2 * i + 1] = static_cast<uint8_t>(u[i] & 0xFF);
  }
  return b;
}

// ---- SQLite helpers -------------------------------------------------------------

LONG MapSqlite(int rc) {
  // Extended result codes keep the primary code in their low byte: 266, a read error, becomes 10,
  // SQLITE_IOERR.
  switch (rc & 0xFF) {
    case SQLITE_OK: case SQLITE_ROW: case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_CORRUPT: case SQLITE_NOTADB: case SQLITE_FORMAT: case SQLITE_ERROR: case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_PERM: case SQLITE_READONLY: case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    default: return ERROR_REGISTRY_IO_FAILED;  // busy, locked, I/O, cannot open
  }
}

// One prepared statement, finalized by its destructor. The bind calls chain and each failure
// throws RegError, so callers need no checks of their own. Parameters count from 1, result columns
// from 0.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    // On failure SQLite leaves m_s null, so nothing leaks although the destructor does not run for
    // a constructor that throws.
    const int rc = sqlite3_prepare_v2(db, sql, -1, &m_s, nullptr);
    if (rc != SQLITE_OK) Throw(MapSqlite(rc));
  }
  ~Stmt() { sqlite3_finalize(m_s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Int(int i, int64_t v) {
    Check(sqlite3_bind_int64(m_s, i, v));
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is why callers can pass a temporary such
  // as the result of FoldBytes.
  Stmt& Blob(int i, const Bytes& b) {
    // A zero-length blob must still bind as a blob, not as NULL.
    Check(sqlite3_bind_blob(m_s, i, b.empty() ? "" : reinterpret_cast<const char*>(b.data()),
                            static_cast<int>(b.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& Null(int i) {
    Check(sqlite3_bind_null(m_s, i));
    return *this;
  }
  Stmt& Text(int i, const char* t) {
    Check(sqlite3_bind_text(m_s, i, t, -1, SQLITE_TRANSIENT));
    return *this;
  }
  // True when a row is available.
  bool Step() {
    const int rc = sqlite3_step(m_s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Throw(MapSqlite(rc));
  }
  void Run() {
    while (Step()) {
    }
  }
  // sqlite3_reset alone keeps the old bindings; clearing them stops a reused statement from
  // inheriting a value from its last run.
  void Reset() {
    sqlite3_reset(m_s);
    sqlite3_clear_bindings(m_s);
  }
  int64_t ColInt(int c) { return sqlite3_column_int64(m_s, c); }
  bool ColNull(int c) { return sqlite3_column_type(m_s, c) == SQLITE_NULL; }
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty here. A caller that must tell them apart asks ColNull, as AclChain does.
  Bytes ColBlob(int c) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_s, c));
    const int n = sqlite3_column_bytes(m_s, c);
    return p && n > 0 ? Bytes(p, p + n) : Bytes{};
  }
  std::string ColText(int c) {
    const auto* p = sqlite3_column_text(m_s, c);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }

 private:
  static void Check(int rc) {
    if (rc != SQLITE_OK) Throw(MapSqlite(rc));
  }
  sqlite3_stmt* m_s = nullptr;
};

void Exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Throw(MapSqlite(rc));
}

// Tests: every write transaction fails as on a full disk.
std::atomic<bool> g_diskFullForTests{false};

// Depth of WriteTogether on the thread that holds the registry lock: its calls'
// transactions become savepoints inside the one that spans them all.
int g_togetherDepth = 0;

// Undoes its work in the destructor unless Commit succeeded, so an early return or a throw leaves
// the database as it was. Under WriteTogether it is a savepoint, because SQLite does not allow a
// BEGIN inside a transaction.
class Txn {
 public:
  Txn(sqlite3* db, bool write) : m_db(db), m_write(write), m_nested(g_togetherDepth > 0) {
    // IMMEDIATE takes the write lock at once. What the call reads before writing then cannot be
    // changed by another process in between.
    Exec(db, m_nested ? "SAVEPOINT call" : write ? "BEGIN IMMEDIATE" : "BEGIN");
  }
  ~Txn() {
    if (m_done) return;
    // Rolls back this call alone and lets the surrounding transaction go on. The RELEASE is needed
    // because ROLLBACK TO leaves the savepoint open.
    if (m_nested)
      sqlite3_exec(m_db, "ROLLBACK TO call; RELEASE call", nullptr, nullptr, nullptr);
    else
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    // Thrown before the commit while m_done is still false, so the destructor rolls the writes
    // back just as it does when the commit itself fails.
    if (m_write && g_diskFullForTests.load()) Throw(ERROR_DISK_FULL);
    Exec(m_db, m_nested ? "RELEASE call" : "COMMIT");
    m_done = true;
  }

 private:
  sqlite3* m_db;
  bool m_write;
  bool m_nested;
  bool m_done = false;
};

// ---- access lists -----------------------------------------------------------------

Bytes EncodeAcl(const KeyAcl& acl) { return sec::EncodeAcl(acl); }

KeyAcl DecodeAcl(const Bytes& b) {
  KeyAcl acl;
  if (!sec::DecodeAcl(b, acl)) Throw(ERROR_REGISTRY_CORRUPT);
  return acl;
}

// Replaces the generic bits by the registry rights they stand for and drops MAXIMUM_ALLOWED and
// the view flags, which are requests and not rights. GENERIC_READ | KEY_WOW64_32KEY becomes
// KEY_READ.
REGSAM MapGeneric(REGSAM m) {
  REGSAM r = m & ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ | MAXIMUM_ALLOWED |
                   KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (m & GENERIC_READ) r |= KEY_READ;
  if (m & GENERIC_WRITE) r |= KEY_WRITE;
  if (m & GENERIC_EXECUTE) r |= KEY_EXECUTE;
  if (m & GENERIC_ALL) r |= KEY_ALL_ACCESS;
  return r;
}

// ---- locations --------------------------------------------------------------------

struct Loc {
  // A root row and the component names below it, with any 32-bit redirection already applied once
  // a handle stores it. The key need not exist: Lookup finds that out.
  int64_t rootId = kMachineId;
  std::vector<std::u16string> comps;
};

bool Eq(WStr a, WStr b) { return text::EqualsNoCase(a, b); }

bool OsHas32BitView() { return machine::Setting("os.64bit", "1") != "0"; }

// The first rule that applies decides: a machine without a 32-bit view, an explicit flag (the
// 64-bit one wins if both are set), the view of the parent handle, then the kind of process.
bool CallView32(REGSAM sam, int inherited /* -1 none, 0, 1 */) {
  if (!OsHas32BitView()) return false;
  if (sam & KEY_WOW64_64KEY) return false;
  if (sam & KEY_WOW64_32KEY) return true;
  if (inherited >= 0) return inherited == 1;
  return reg::ProcessIsWow64();
}

// The 32-bit view sees HKLM\SOFTWARE\X at HKLM\SOFTWARE\Wow6432Node\X.
void Redirect(Loc& loc, bool view32) {
  // SOFTWARE\Acme becomes SOFTWARE\Wow6432Node\Acme, and SOFTWARE alone becomes
  // SOFTWARE\Wow6432Node. Other branches are the same in both views.
  if (!view32 || loc.rootId != kMachineId || loc.comps.empty() || !Eq(loc.comps[0], u"SOFTWARE")) return;
  // A location taken from a 32-bit handle already holds Wow6432Node; without this test each
  // relative open would insert it again. Classes is left shared between the views.
  if (loc.comps.size() >= 2 && (Eq(loc.comps[1], u"Wow6432Node") || Eq(loc.comps[1], u"Classes"))) return;
  loc.comps.insert(loc.comps.begin() + 1, u"Wow6432Node");
}

// Splits a subkey text. A leading backslash or an empty inner component is a bad
// path; trailing backslashes are ignored.
void AppendPath(Loc& loc, const char16_t* sub) {
  if (!sub) return;
  std::u16string s(sub);
  while (!s.empty() && s.back() == u'\\') s.pop_back();
  // Tested after the trimming, so a lone backslash names the key itself instead of failing below
  // as a leading backslash.
  if (s.empty()) return;
  if (s[0] == u'\\') Throw(ERROR_BAD_PATHNAME);
  size_t start = 0;
  while (true) {
    const size_t e = s.find(u'\\', start);
    std::u16string c = s.substr(start, e == std::u16string::npos ? std::u16string::npos : e - start);
    // "A\B\" gives A and B, while "A\\B" has an empty middle component and fails.
    if (c.empty()) Throw(ERROR_BAD_PATHNAME);
    if (c.size() > kMaxKeyName) Throw(ERROR_INVALID_PARAMETER);
    loc.comps.push_back(std::move(c));
    if (e == std::u16string::npos) break;
    start = e + 1;
  }
}

// Maps a predefined root to a stored place: classes live under the machine's SOFTWARE key, the
// current user under .DEFAULT. It is false for HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA too, so
// callers ask IsPredefinedValue next to tell those from ordinary handles.
bool PredefinedLoc(HKEY h, Loc& loc) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  loc = Loc{};
  switch (v) {
    case 0x80000002: loc.rootId = kMachineId; return true;
    case 0x80000003: loc.rootId = kUsersId; return true;
    case 0x80000000: loc.rootId = kMachineId; loc.comps = {u"SOFTWARE", u"Classes"}; return true;
    case 0x80000001: loc.rootId = kUsersId; loc.comps = {u".DEFAULT"}; return true;
    case 0x80000005:
      loc.rootId = kMachineId;
      loc.comps = {u"SYSTEM", u"CurrentControlSet", u"Hardware Profiles", u"Current"};
      return true;
    default: return false;
  }
}

bool IsPredefinedValue(HKEY h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  return v >= 0x80000000 && v <= 0x80000006;
}

void EnsureBaseKeys(sqlite3* db);

// ---- the process's registry state ---------------------------------------------------

// Where the last enumeration call of a handle stood, so that the next index is found
// from there instead of by counting from the first entry: a walk over a key stays
// linear in its size. Valid only while the key's own change stamp is unchanged.
struct EnumCursor {
  bool valid = false;
  DWORD index = 0;
  Bytes fold;       // subkeys: the fold of the entry at index
  int64_t seq = 0;  // values: the creation sequence of the entry at index
  int64_t stamp = 0;
};

// An open key. The id reaches its row directly, loc serves opens relative to it, and view32 is
// passed on to those opens. granted is fixed at open time, so a later change of the access list
// does not alter what this handle may do.
struct Handle {
  int64_t id = 0;
  Loc loc;
  bool view32 = false;
  REGSAM granted = 0;
  EnumCursor keys, vals;
};

// Values of the machine-wide change counter, not times. The c fields belong to the key itself, the
// t fields to the key and everything below it.
struct Stamps {
  int64_t cName = 0, cVal = 0, cSec = 0, tName = 0, tVal = 0, tSec = 0;
};

// One armed notification. It fires when the stamps of its key differ from base, and is then
// removed, so a caller has to register again for the next change.
struct Watch {
  uintptr_t handle = 0;
  int64_t id = 0;
  bool subtree = false;
  DWORD filter = 0;
  Stamps base;
  std::shared_ptr<thr::Event> event;
};

class Registry {
 public:
  // Recursive because WriteTogether holds it while its callback makes registry calls, and Guard
  // locks again in each of them.
  std::recursive_mutex lock;

  // Opens (or reopens for a new machine root) the database. Throws on failure.
  sqlite3* Db() {
    // Asked on each call, so a changed machine root takes effect with the next registry call.
    const std::string path = reg::DatabasePath();
    if (path.empty()) Throw(ERROR_REGISTRY_IO_FAILED);
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0;
    // The same file as before (a removed and re-made root of the same name is not).
    if (m_db && path == m_path && present && st.st_ino == m_ino && st.st_dev == m_dev) {
      // The connection is kept after corruption was found, so later calls fail here at once
      // instead of repeating the whole check.
      if (m_corrupt) Throw(ERROR_REGISTRY_CORRUPT);
      return m_db;
    }
    // Besides the old connection this drops the handles and watches, whose row ids mean nothing in
    // another database.
    Close();
    m_path = path;
    // Made readable by its owner only before SQLite opens it; SQLite gives its
    // journal and shared-memory files the same mode.
    if (!present) {
      // O_EXCL leaves alone a file that another process created since the stat. A failure needs no
      // handling here, as the SQLite open that follows will report it.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection. That holds only while the
    // connection is used under the registry lock.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a connection even when opening fails, and it still has to be
      // closed.
      sqlite3_close(db);
      m_path.clear();
      Throw(MapSqlite(rc));
    }
    m_db = db;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Asked again because the file may not have existed at the first stat; these numbers let the
    // next call recognise it.
    if (::stat(path.c_str(), &st) == 0) {
      m_ino = st.st_ino;
      m_dev = st.st_dev;
    }
    try {
      Initialise(db);
      EnsureBaseKeys(db);
    } catch (const RegError& e) {
      if (e.code == ERROR_REGISTRY_CORRUPT) m_corrupt = true;  // reported until the root changes
      else Close();
      throw;
    }
    return m_db;
  }

  // The open connection, without opening one.
  sqlite3* Current() const { return m_db; }

  void Close() {
    // Events are set before the list is dropped, or a thread blocked in a synchronous
    // RegNotifyChangeKeyValue would wait for a watch that no longer exists.
    for (auto& w : m_watches)
      if (w.event) w.event->Set();
    m_watches.clear();
    m_handles.clear();
    // close_v2 puts off the real close until the statements still open on the connection are
    // finalized.
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_path.clear();
    m_corrupt = false;
    m_lastCounter = -1;
  }

  // Handle table.
  HKEY AddHandle(Handle h) {
    // Starts from 0x1000 and steps by 4, so the first handle is 0x1004. The wrap keeps the numbers
    // clear of the predefined roots.
    m_next += 4;
    if (m_next >= 0x7FFFFFF0) m_next = 0x1000;
    m_handles[m_next] = std::move(h);
    return reinterpret_cast<HKEY>(m_next);
  }
  // The pointer leads into the map. Adding other handles does not move it, but removing this
  // handle or closing the registry ends its life.
  Handle* FindHandle(HKEY h) {
    const auto it = m_handles.find(reinterpret_cast<uintptr_t>(h));
    return it == m_handles.end() ? nullptr : &it->second;
  }
  // Closing a key also ends the watches armed through it and sets their events, so nobody keeps
  // waiting on a closed handle.
  bool RemoveHandle(HKEY h) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (!m_handles.erase(v)) return false;
    for (auto it = m_watches.begin(); it != m_watches.end();) {
      if (it->handle == v) {
        if (it->event) it->event->Set();
        it = m_watches.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }

  std::vector<Watch> m_watches;
  // Counter value at the last poll. The counter is never negative, so -1 forces the next poll to
  // look at each watch.
  int64_t m_lastCounter = -1;
  // Read and written under the lock by both the registering thread and the poller, so two pollers
  // cannot run at once.
  bool m_pollerRunning = false;
  // The identities CheckAccess matches access entries against: SYSTEM, Administrators,
  // Authenticated Users and Everyone until SetProcessSids replaces them.
  std::vector<std::string> sids{"S-1-5-18", "S-1-5-32-544", "S-1-5-11", "S-1-1-0"};

 private:
  static void Initialise(sqlite3* db) {
    {
      Stmt q(db, "PRAGMA journal_mode=WAL");
      if (!q.Step() || q.ColText(0) != "wal") Throw(ERROR_REGISTRY_IO_FAILED);
    }
    Exec(db, "PRAGMA synchronous=NORMAL");
    {
      Stmt q(db, "PRAGMA quick_check");
      if (!q.Step() || q.ColText(0) != "ok") Throw(ERROR_REGISTRY_CORRUPT);
    }
    // The version is read under the write lock. If two processes open a new file together, the
    // second waits here and then finds version 1 instead of creating the tables twice.
    Txn t(db, true);
    int64_t version = 0;
    {
      Stmt q(db, "PRAGMA user_version");
      if (q.Step()) version = q.ColInt(0);
    }
    if (version != 0 && version != kSchemaVersion) Throw(ERROR_REGISTRY_CORRUPT);
    if (version == 0) {
      // The unique index on (parent, fold) keeps sibling names distinct regardless of case and
      // also serves ordered enumeration. vseq counts the values created in a key and gives each
      // new one its place; the c_ and t_ columns are the stamps that Touch writes.
      Exec(db,
           "CREATE TABLE keys("
           " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,"
           " volatile INTEGER NOT NULL DEFAULT 0, acl BLOB, mtime INTEGER NOT NULL DEFAULT 0,"
           " vseq INTEGER NOT NULL DEFAULT 0,"
           " c_name INTEGER NOT NULL DEFAULT 0, c_val INTEGER NOT NULL DEFAULT 0, c_sec INTEGER NOT NULL DEFAULT 0,"
           " t_name INTEGER NOT NULL DEFAULT 0, t_val INTEGER NOT NULL DEFAULT 0, t_sec INTEGER NOT NULL DEFAULT 0);"
           "CREATE UNIQUE INDEX keys_child ON keys(parent, fold);"
           "CREATE TABLE vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL, seq INTEGER NOT NULL,"
           " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
           "CREATE INDEX vals_order ON vals(key, seq);"
           "CREATE TABLE meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
           "INSERT INTO meta VALUES('counter', 0);");
      // Parent 0 marks a root. The walks up the tree stop at it, and no key row has id 0.
      Stmt ins(db, "INSERT INTO keys(id, parent, name, fold) VALUES(?, 0, ?, ?)");
      ins.Int(1, kMachineId).Blob(2, NameBytes(u"HKEY_LOCAL_MACHINE")).Blob(3, FoldBytes(u"HKEY_LOCAL_MACHINE")).Run();
      ins.Reset();
      ins.Int(1, kUsersId).Blob(2, NameBytes(u"HKEY_USERS")).Blob(3, FoldBytes(u"HKEY_USERS")).Run();
      // Part of the same transaction as the tables, so a failed setup leaves version 0 and the
      // next open starts over.
      Exec(db, "PRAGMA user_version=1");
    }
    t.Commit();
  }

  sqlite3* m_db = nullptr;
  std::string m_path;
  ino_t m_ino = 0;
  dev_t m_dev = 0;
  bool m_corrupt = false;
  uintptr_t m_next = 0x1000;
  std::map<uintptr_t, Handle> m_handles;
};

Registry& R() {
  static Registry* r = new Registry;  // lives to the end of the process (poller thread)
  return *r;
}

// ---- key operations (caller holds the lock and a transaction) ---------------------

int64_t Counter(sqlite3* db) {
  Stmt q(db, "SELECT v FROM meta WHERE k='counter'");
  return q.Step() ? q.ColInt(0) : 0;
}

enum class Change { Name, Value, Security };

// Records a change of a key for the notification watchers: bumps the machine-wide
// counter, the key's own stamp of that kind, and the tree stamp of it and its ancestors.
void Touch(sqlite3* db, int64_t id, Change kind) {
  // Runs in the caller's write transaction, so stamps and data become visible together. The
  // counter only grows, which lets a watcher detect a change by a plain inequality.
  Stmt(db, "UPDATE meta SET v = v + 1 WHERE k='counter'").Run();
  const int64_t c = Counter(db);
  const int64_t now = static_cast<int64_t>(wfs::FileTimeFromUnix(clk::Now()));
  // A security change leaves the last-write time alone: its statement does not mention parameter
  // 2, which is then bound to null.
  static const char* const own[] = {"UPDATE keys SET c_name=?1, mtime=?2 WHERE id=?3",
                                    "UPDATE keys SET c_val=?1, mtime=?2 WHERE id=?3",
                                    "UPDATE keys SET c_sec=?1 WHERE id=?3"};
  // The recursion starts at the key and adds parents until it reaches a root. A change in
  // SOFTWARE\Acme thus stamps Acme, SOFTWARE and the machine root, and a subtree watch on one of
  // them sees it.
  static const char* const tree[] = {
      "WITH RECURSIVE anc(id) AS (SELECT ?2 UNION ALL SELECT k.parent FROM keys k JOIN anc ON k.id = anc.id"
      " WHERE k.parent <> 0) UPDATE keys SET t_name=?1 WHERE id IN anc",
      "WITH RECURSIVE anc(id) AS (SELECT ?2 UNION ALL SELECT k.parent FROM keys k JOIN anc ON k.id = anc.id"
      " WHERE k.parent <> 0) UPDATE keys SET t_val=?1 WHERE id IN anc",
      "WITH RECURSIVE anc(id) AS (SELECT ?2 UNION ALL SELECT k.parent FROM keys k JOIN anc ON k.id = anc.id"
      " WHERE k.parent <> 0) UPDATE keys SET t_sec=?1 WHERE id IN anc"};
  const int i = static_cast<int>(kind);
  {
    Stmt u(db, own[i]);
    u.Int(1, c).Int(3, id);
    if (kind != Change::Security) u.Int(2, now);
    else u.Null(2);
    u.Run();
  }
  Stmt(db, tree[i]).Int(1, c).Int(2, id).Run();
}

bool KeyExists(sqlite3* db, int64_t id) {
  Stmt q(db, "SELECT 1 FROM keys WHERE id=?");
  q.Int(1, id);
  return q.Step();
}

// Matches by fold, so case is ignored. 0 means there is no such child.
int64_t Child(sqlite3* db, int64_t parent, WStr name) {
  Stmt q(db, "SELECT id FROM keys WHERE parent=? AND fold=?");
  q.Int(1, parent).Blob(2, FoldBytes(name));
  return q.Step() ? q.ColInt(0) : 0;
}

// Id of the key at loc, 0 when a component is missing.
int64_t Lookup(sqlite3* db, const Loc& loc) {
  // A location without components returns the root id as it is, without checking that its row
  // exists.
  int64_t id = loc.rootId;
  for (const auto& c : loc.comps) {
    id = Child(db, id, c);
    if (!id) return 0;
  }
  return id;
}

// has tells a key without a list, which merely inherits, from one whose list is empty and grants
// nothing by itself.
struct AclLevel {
  int64_t id;
  bool has;
  KeyAcl acl;
};

// The key's own list followed by those of its ancestors.
std::vector<AclLevel> AclChain(sqlite3* db, int64_t id) {
  std::vector<AclLevel> chain;
  // The parent of a root is 0, which normally ends the walk. The depth limit bounds it if damaged
  // rows form a loop.
  for (int depth = 0; id != 0 && depth < 1024; ++depth) {
    Stmt q(db, "SELECT parent, acl FROM keys WHERE id=?");
    q.Int(1, id);
    if (!q.Step()) break;
    AclLevel l{id, !q.ColNull(1), {}};
    if (l.has) l.acl = DecodeAcl(q.ColBlob(1));
    chain.push_back(std::move(l));
    id = q.ColInt(0);
  }
  return chain;
}

// The entries that apply to the key: its own, then those inherited from ancestors
// until a protected list. has = false when no key on the way has a list at all.
KeyAcl EffectiveAcl(sqlite3* db, int64_t id) {
  const auto chain = AclChain(db, id);
  KeyAcl eff;
  for (size_t level = 0; level < chain.size(); ++level) {
    const AclLevel& l = chain[level];
    if (!l.has) continue;
    // Set even for a list without entries: such a key is restricted, unlike one with no list on
    // its whole path.
    eff.present = true;
    for (const Ace& a : l.acl.aces) {
      if (level == 0) {
        // Inherit-only entries are meant for the keys below, not for the key that carries them.
        if (a.flags & INHERIT_ONLY_ACE) continue;
        eff.aces.push_back(a);
      } else {
        if (!(a.flags & CONTAINER_INHERIT_ACE)) continue;
        // Such an entry reaches direct children and no further. Set on SOFTWARE, it applies to
        // SOFTWARE\A, where SOFTWARE is level 1, but not to SOFTWARE\A\B, where it is level 2.
        if ((a.flags & NO_PROPAGATE_INHERIT_ACE) && level > 1) continue;
        Ace inh = a;
        // On the receiving key the entry does apply, so the inherit-only flag goes. The inherited
        // mark lets SetAclOf recognise the entry when a caller writes the list back.
        inh.flags = static_cast<uint8_t>((a.flags & ~INHERIT_ONLY_ACE) | INHERITED_ACE);
        eff.aces.push_back(inh);
      }
    }
    // Placed after the loop because a protected list still contributes its own entries; it just
    // shuts out those further up.
    if (l.acl.protectedDacl) break;
  }
  // The protected flag reported is the key's own. One met on an ancestor ends the walk but is not
  // passed on.
  if (!chain.empty() && chain[0].has) eff.protectedDacl = chain[0].acl.protectedDacl;
  return eff;
}

// Access granted to the process on the key for the desired rights; ERROR_ACCESS_DENIED otherwise.
REGSAM CheckAccess(sqlite3* db, int64_t id, REGSAM desired) {
  const REGSAM want = MapGeneric(desired);
  const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  const KeyAcl eff = EffectiveAcl(db, id);
  // With no list on the whole path the request is granted as asked, and MAXIMUM_ALLOWED becomes
  // full access.
  if (!eff.present) return maximum ? (want | KEY_ALL_ACCESS) : want;
  const auto& sids = R().sids;
  // The owner may always read and replace the access list, whatever the entries say.
  REGSAM allowed = READ_CONTROL | WRITE_DAC, denied = 0;
  for (const Ace& a : eff.aces) {
    if (std::find(sids.begin(), sids.end(), a.sid) == sids.end()) continue;
    // The first entry that mentions a right settles it, so order counts. A denial of KEY_SET_VALUE
    // ahead of a grant of KEY_ALL_ACCESS removes that right; behind the grant it has no effect.
    const REGSAM m = MapGeneric(a.mask) & ~allowed & ~denied;
    if (a.type == ACCESS_DENIED_ACE_TYPE) denied |= m;
    else if (a.type == ACCESS_ALLOWED_ACE_TYPE) allowed |= m;
  }
  if (maximum) {
    if (!allowed) Throw(ERROR_ACCESS_DENIED);
    return (allowed | want) & ~denied;
  }
  // All the rights must be there, not just some. The handle then gets exactly what was asked for,
  // so a key opened for reading cannot write even where the list would allow it.
  if ((want & allowed) != want) Throw(ERROR_ACCESS_DENIED);
  return want;
}

// Compares with the rights fixed when the handle was opened; it does not read the access list
// again.
void Require(const Handle& h, REGSAM right) {
  if ((h.granted & right) != right) Throw(ERROR_ACCESS_DENIED);
}

// Resolves hKey to a handle record (predefined roots included); checks the key exists.
Handle Resolve(sqlite3* db, HKEY hKey) {
  // Returns a copy of the record. Changes meant to last, such as the enumeration cursors, must go
  // through FindHandle instead.
  Handle h;
  if (PredefinedLoc(hKey, h.loc)) {
    h.view32 = false;
    h.granted = KEY_ALL_ACCESS;
    h.id = Lookup(db, h.loc);
    if (!h.id) Throw(ERROR_FILE_NOT_FOUND);
    return h;
  }
  // What remains of the predefined values here is HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA, which
  // have no stored key.
  if (IsPredefinedValue(hKey)) Throw(ERROR_INVALID_HANDLE);
  Handle* p = R().FindHandle(hKey);
  if (!p) Throw(ERROR_INVALID_HANDLE);
  // The handle is still in the table but its row is gone, deleted through another handle or by
  // another process.
  if (!KeyExists(db, p->id)) Throw(ERROR_KEY_DELETED);
  return *p;
}

// The location of hKey\sub in the view the call asks for.
Loc Target(HKEY hKey, const char16_t* sub, REGSAM sam, bool* view32) {
  Loc loc;
  // -1 says there is no parent handle to take a view from, as with a predefined root. Target does
  // not read the key tables, so callers pair it with Resolve to learn whether the handle's key
  // still exists.
  int inherited = -1;
  if (!PredefinedLoc(hKey, loc)) {
    if (IsPredefinedValue(hKey)) Throw(ERROR_INVALID_HANDLE);
    Handle* p = R().FindHandle(hKey);
    if (!p) Throw(ERROR_INVALID_HANDLE);
    loc = p->loc;
    inherited = p->view32 ? 1 : 0;
  }
  AppendPath(loc, sub);
  *view32 = CallView32(sam, inherited);
  Redirect(loc, *view32);
  return loc;
}

int64_t CreateChild(sqlite3* db, int64_t parent, WStr name, bool isVolatile) {
  // The caller must have found no child of that name first: the unique index rejects a second one,
  // and the call would fail with ERROR_REGISTRY_IO_FAILED.
  Stmt ins(db, "INSERT INTO keys(parent, name, fold, volatile, mtime) VALUES(?, ?, ?, ?, ?)");
  ins.Int(1, parent).Blob(2, NameBytes(name)).Blob(3, FoldBytes(name)).Int(4, isVolatile ? 1 : 0)
      .Int(5, static_cast<int64_t>(wfs::FileTimeFromUnix(clk::Now())));
  ins.Run();
  const int64_t id = sqlite3_last_insert_rowid(db);
  // The parent is stamped, not the new key, because it is the parent's set of subkeys that
  // changed.
  Touch(db, parent, Change::Name);
  return id;
}

int64_t CountChildren(sqlite3* db, int64_t id) {
  Stmt q(db, "SELECT count(*) FROM keys WHERE parent=?");
  q.Int(1, id);
  return q.Step() ? q.ColInt(0) : 0;
}

// Ids of the key and all keys below it.
std::vector<int64_t> Subtree(sqlite3* db, int64_t id) {
  Stmt q(db,
         "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
         " SELECT id FROM sub");
  q.Int(1, id);
  std::vector<int64_t> ids;
  while (q.Step()) ids.push_back(q.ColInt(0));
  return ids;
}

// Removes one key and its values and nothing below it. Callers deal with the subkeys first and
// call Touch themselves, having read the parent id before the row disappears.
void DeleteRows(sqlite3* db, int64_t id) {
  Stmt(db, "DELETE FROM vals WHERE key=?").Int(1, id).Run();
  Stmt(db, "DELETE FROM keys WHERE id=?").Int(1, id).Run();
}

int64_t ParentOf(sqlite3* db, int64_t id) {
  Stmt q(db, "SELECT parent FROM keys WHERE id=?");
  q.Int(1, id);
  return q.Step() ? q.ColInt(0) : 0;
}

Stamps ReadStamps(sqlite3* db, int64_t id, bool* exists) {
  Stmt q(db, "SELECT c_name, c_val, c_sec, t_name, t_val, t_sec FROM keys WHERE id=?");
  q.Int(1, id);
  Stamps s;
  *exists = q.Step();
  if (*exists) s = {q.ColInt(0), q.ColInt(1), q.ColInt(2), q.ColInt(3), q.ColInt(4), q.ColInt(5)};
  return s;
}

// Each filter bit selects one stamp to compare with the one taken at registration. Attribute
// changes share the security stamp. A subtree watch uses the tree stamps, which cover the key
// itself as well.
bool Changed(const Watch& w, const Stamps& now) {
  const DWORD f = w.filter;
  if (w.subtree) {
    return ((f & REG_NOTIFY_CHANGE_NAME) && now.tName != w.base.tName) ||
           ((f & REG_NOTIFY_CHANGE_LAST_SET) && now.tVal != w.base.tVal) ||
           ((f & (REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_CHANGE_ATTRIBUTES)) && now.tSec != w.base.tSec);
  }
  return ((f & REG_NOTIFY_CHANGE_NAME) && now.cName != w.base.cName) ||
         ((f & REG_NOTIFY_CHANGE_LAST_SET) && now.cVal != w.base.cVal) ||
         ((f & (REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_CHANGE_ATTRIBUTES)) && now.cSec != w.base.cSec);
}

// Runs fn under the lock with the database; converts failures to error codes.
template <class Fn>
LONG Guard(Fn&& fn) {
  try {
    // Declared before fn runs, so a transaction inside fn is rolled back while the lock is still
    // held. Exceptions end in this function and become return codes.
    std::lock_guard<std::recursive_mutex> g(R().lock);
    sqlite3* db = R().Db();
    return fn(db);
  } catch (const RegError& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

// Polls the change counter for the asynchronous watchers; ends when none is left.
void PollerLoop() {
  while (true) {
    // Sleeps before taking the lock, so other threads can use the registry between polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    std::lock_guard<std::recursive_mutex> g(R().lock);
    Registry& r = R();
    if (r.m_watches.empty()) {
      // Cleared under the same lock that guards registration. A new watch therefore either finds
      // this thread still running and gets served, or sees false and starts another.
      r.m_pollerRunning = false;
      return;
    }
    try {
      // If the machine root changed, this reopens the database, and Close inside it has already
      // set the events and emptied the list.
      sqlite3* db = r.Db();
      const int64_t c = Counter(db);
      // An unchanged counter means no key changed, so an idle poll costs a single small query.
      if (c == r.m_lastCounter) continue;
      r.m_lastCounter = c;
      for (auto it = r.m_watches.begin(); it != r.m_watches.end();) {
        bool exists = false;
        const Stamps s = ReadStamps(db, it->id, &exists);
        // A deleted key counts as a change, since its watch could not fire in another way.
        if (!exists || Changed(*it, s)) {
          it->event->Set();
          it = r.m_watches.erase(it);
        } else {
          ++it;
        }
      }
    } catch (...) {
      // A database that went away or broke ends every watch: their keys are gone.
      for (auto& w : r.m_watches) w.event->Set();
      r.m_watches.clear();
    }
  }
}

// The caller must have checked the room, including the terminator. "Acme" needs 5 units, and *cch
// comes back as 4.
void CopyName(const std::u16string& name, char16_t* buf, DWORD* cch) {
  std::copy(name.begin(), name.end(), buf);
  buf[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
}

// A null name means the key's default value, which is stored under an empty name.
std::u16string ValueName(const char16_t* name) { return name ? std::u16string(name) : std::u16string(); }

// The keys that predefined roots stand for, and the 32-bit view's folder.
void EnsureBaseKeys(sqlite3* db) {
  static const std::vector<std::pair<int64_t, std::vector<std::u16string>>> kBase = {
      {kMachineId, {u"SOFTWARE", u"Classes"}},
      {kMachineId, {u"SOFTWARE", u"Wow6432Node"}},
      {kMachineId, {u"SYSTEM", u"CurrentControlSet", u"Services"}},
      {kUsersId, {u".DEFAULT"}}};
  {
    Stmt q(db, "SELECT count(*) FROM keys");
    // Initialise leaves exactly the two roots, so more rows than that mean the base keys were made
    // before. Later opens then skip the write transaction.
    if (q.Step() && q.ColInt(0) > 2) return;
  }
  Txn t(db, true);
  for (const auto& [root, comps] : kBase) {
    int64_t id = root;
    for (const auto& c : comps) {
      const int64_t next = Child(db, id, c);
      // Reusing what exists matters within the list too: SOFTWARE is created for the first entry
      // and found for the second.
      id = next ? next : CreateChild(db, id, c, false);
    }
  }
  t.Commit();
}

// Agrees with the trimming in AppendPath: text made of backslashes alone still means the key
// itself.
bool HasSubKeyText(const char16_t* sub) {
  if (!sub) return false;
  for (const char16_t* p = sub; *p; ++p)
    if (*p != u'\\') return true;
  return false;
}

// A key's own change stamp of one kind (the enumeration cursors' validity).
int64_t OwnStamp(sqlite3* db, int64_t id, const char* sql) {
  Stmt q(db, sql);
  q.Int(1, id);
  return q.Step() ? q.ColInt(0) : 0;
}

LONG DeleteKeyAt(sqlite3* db, const Loc& loc) {
  if (loc.comps.empty()) return ERROR_ACCESS_DENIED;  // a root
  // Lookup, the count of subkeys and the deletion share one write transaction, so no process can
  // add a subkey after the count and leave it without a parent.
  Txn t(db, true);
  const int64_t id = Lookup(db, loc);
  if (!id) return ERROR_FILE_NOT_FOUND;
  CheckAccess(db, id, DELETE);
  if (CountChildren(db, id) > 0) return ERROR_ACCESS_DENIED;
  const int64_t parent = ParentOf(db, id);
  DeleteRows(db, id);
  Touch(db, parent, Change::Name);
  t.Commit();
  return ERROR_SUCCESS;
}

}  // namespace

namespace win {

LONG RegCreateKeyEx(HKEY hKey, const char16_t* lpSubKey, DWORD, const char16_t*, DWORD dwOptions,
                    REGSAM samDesired, const void*, HKEY* phkResult, DWORD* lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  return Guard([&](sqlite3* db) -> LONG {
    bool view32 = false;
    const Loc loc = Target(hKey, lpSubKey, samDesired, &view32);
    // All missing components are created in one transaction. If the third of them is refused, the
    // first two vanish again.
    Txn t(db, true);
    if (!IsPredefinedValue(hKey)) Resolve(db, hKey);  // the parent handle must still be valid
    int64_t id = loc.rootId;
    bool created = false;
    bool parentVolatile = false;
    for (const auto& c : loc.comps) {
      const int64_t next = Child(db, id, c);
      if (next) {
        Stmt q(db, "SELECT volatile FROM keys WHERE id=?");
        q.Int(1, next);
        // Ends up holding the flag of the deepest key that already exists, which is the one the
        // first new key goes under.
        parentVolatile = q.Step() && q.ColInt(0) != 0;
        id = next;
        continue;
      }
      const bool isVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
      // A lasting key may not sit below a volatile one, so creation without REG_OPTION_VOLATILE
      // stops here.
      if (parentVolatile && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
      // Asked on the direct parent of each new key. A key just created has no list of its own, so
      // its subkeys are judged by what it inherits.
      CheckAccess(db, id, KEY_CREATE_SUB_KEY);
      id = CreateChild(db, id, c, isVolatile);
      parentVolatile = isVolatile;
      created = true;
    }
    const REGSAM granted = CheckAccess(db, id, samDesired);
    // Committed before the handle exists, so a failed commit hands out nothing. If a surrounding
    // WriteTogether is rolled back later, Resolve reports the handle's key as deleted.
    t.Commit();
    *phkResult = R().AddHandle(Handle{id, loc, view32, granted, {}, {}});
    // Once one component is missing the rest are too, so created also tells whether the last key
    // is new.
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

LONG RegOpenKeyEx(HKEY hKey, const char16_t* lpSubKey, DWORD, REGSAM samDesired, HKEY* phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  return Guard([&](sqlite3* db) -> LONG {
    if (hKey == HKEY_PERFORMANCE_DATA || hKey == HKEY_DYN_DATA) return ERROR_INVALID_HANDLE;
    bool view32 = false;
    const Loc loc = Target(hKey, lpSubKey, samDesired, &view32);
    // A read transaction gives the several queries below one consistent view while other processes
    // write.
    Txn t(db, false);
    if (!IsPredefinedValue(hKey)) Resolve(db, hKey);
    const int64_t id = Lookup(db, loc);
    if (!id) return ERROR_FILE_NOT_FOUND;
    const REGSAM granted = CheckAccess(db, id, samDesired);
    t.Commit();
    *phkResult = R().AddHandle(Handle{id, loc, view32, granted, {}, {}});
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY hKey) {
  // Predefined roots are not in the handle table, so closing one succeeds without doing anything.
  // This call does without Guard because closing a handle needs no database.
  if (IsPredefinedValue(hKey)) return ERROR_SUCCESS;
  std::lock_guard<std::recursive_mutex> g(R().lock);
  return R().RemoveHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegFlushKey(HKEY hKey) {
  return Guard([&](sqlite3* db) -> LONG {
    Resolve(db, hKey);
    // Commits reach the write-ahead log unsynced (synchronous=NORMAL): syncing it, and
    // the database and their folder, puts every commit so far on disk.
    const char* main = sqlite3_db_filename(db, "main");
    if (!main || !*main) return ERROR_SUCCESS;
    const std::string file = main;
    // The log goes first since it holds the newest commits. It may be missing, and a missing file
    // is skipped rather than treated as an error.
    for (const std::string& f : {file + "-wal", file}) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        return ERROR_REGISTRY_IO_FAILED;
      }
      const bool ok = ::fsync(fd) == 0;
      ::close(fd);
      if (!ok) return ERROR_REGISTRY_IO_FAILED;
    }
    // Syncing the folder makes the names of the files durable; this step is best effort and does
    // not affect the result.
    const int dir = ::open(file.substr(0, file.find_last_of('/') + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return ERROR_SUCCESS;
  });
}

LONG RegQueryValueEx(HKEY hKey, const char16_t* lpValueName, DWORD*, DWORD* lpType, BYTE* lpData,
                     DWORD* lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  return Guard([&](sqlite3* db) -> LONG {
    Txn t(db, false);
    const Handle h = Resolve(db, hKey);
    Require(h, KEY_QUERY_VALUE);
    Stmt q(db, "SELECT type, data FROM vals WHERE key=? AND fold=?");
    q.Int(1, h.id).Blob(2, FoldBytes(ValueName(lpValueName)));
    if (!q.Step()) return ERROR_FILE_NOT_FOUND;
    const DWORD type = static_cast<DWORD>(q.ColInt(0));
    const Bytes data = q.ColBlob(1);
    if (lpType) *lpType = type;
    if (!lpcbData) return ERROR_SUCCESS;
    // Saved first because the caller's size is about to be replaced by the real one. With room for
    // 4 bytes and a value of 10, the call returns ERROR_MORE_DATA, reports 10 and leaves the
    // buffer untouched.
    const DWORD room = *lpcbData;
    *lpcbData = static_cast<DWORD>(data.size());
    if (!lpData) return ERROR_SUCCESS;
    if (room < data.size()) return ERROR_MORE_DATA;
    if (!data.empty()) std::memcpy(lpData, data.data(), data.size());
    return ERROR_SUCCESS;
  });
}

namespace {

// Writes a value inside the caller's write transaction.
LONG StoreValue(sqlite3* db, const Handle& h, const std::u16string& name, DWORD type, const Bytes& data) {
  const Bytes fold = FoldBytes(name);
  // Updating comes first so that an existing value keeps its place in the enumeration and the
  // spelling of its name. An insert follows only when no row matched.
  Stmt up(db, "UPDATE vals SET type=?, data=? WHERE key=? AND fold=?");
  up.Int(1, type).Blob(2, data).Int(3, h.id).Blob(4, fold).Run();
  if (sqlite3_changes(db) == 0) {
    // The new value gets the next number and so enumerates last. vseq is not lowered on deletion,
    // so a number is not handed out twice within a key.
    Stmt seq(db, "UPDATE keys SET vseq = vseq + 1 WHERE id=? RETURNING vseq");
    seq.Int(1, h.id);
    if (!seq.Step()) return ERROR_KEY_DELETED;
    const int64_t n = seq.ColInt(0);
    seq.Run();
    Stmt ins(db, "INSERT INTO vals(key, fold, name, seq, type, data) VALUES(?, ?, ?, ?, ?, ?)");
    ins.Int(1, h.id).Blob(2, fold).Blob(3, NameBytes(name)).Int(4, n).Int(5, type).Blob(6, data).Run();
  }
  Touch(db, h.id, Change::Value);
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegSetValueEx(HKEY hKey, const char16_t* lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                   DWORD cbData) {
  // A null pointer is accepted together with size 0 and stores an empty value.
  if (!lpData && cbData) return ERROR_NOACCESS;
  const std::u16string name = ValueName(lpValueName);
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return Guard([&](sqlite3* db) -> LONG {
    Txn t(db, true);
    const Handle h = Resolve(db, hKey);
    Require(h, KEY_SET_VALUE);
    const LONG rc = StoreValue(db, h, name, dwType, lpData ? Bytes(lpData, lpData + cbData) : Bytes{});
    // Without the commit, the transaction's destructor undoes whatever StoreValue had written.
    if (rc == ERROR_SUCCESS) t.Commit();
    return rc;
  });
}

LONG RegDeleteValue(HKEY hKey, const char16_t* lpValueName) {
  return Guard([&](sqlite3* db) -> LONG {
    Txn t(db, true);
    const Handle h = Resolve(db, hKey);
    Require(h, KEY_SET_VALUE);
    Stmt del(db, "DELETE FROM vals WHERE key=? AND fold=?");
    del.Int(1, h.id).Blob(2, FoldBytes(ValueName(lpValueName))).Run();
    // Returns before Touch, so deleting a value that is not there wakes no watcher.
    if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
    Touch(db, h.id, Change::Value);
    t.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyEx(HKEY hKey, DWORD dwIndex, char16_t* lpName, DWORD* lpcchName, DWORD*, char16_t* lpClass,
                  DWORD* lpcchClass, uint64_t* lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  return Guard([&](sqlite3* db) -> LONG {
    Txn t(db, false);
    const Handle h = Resolve(db, hKey);
    Require(h, KEY_ENUMERATE_SUB_KEYS);
    // The cursor lives in the table's record, not in the copy h. Predefined roots have no record,
    // so their enumeration counts from the start on each call.
    Handle* own = IsPredefinedValue(hKey) ? nullptr : R().FindHandle(hKey);
    const int64_t stamp = OwnStamp(db, h.id, "SELECT c_name FROM keys WHERE id=?");
    const EnumCursor* c = own && own->keys.valid && own->keys.stamp == stamp ? &own->keys : nullptr;
    std::unique_ptr<Stmt> q;
    // With the cursor at 7, asking for 7 again (say, with a larger buffer) uses ">=", and 8 uses
    // ">". Other indexes take the OFFSET query, which has to step over the earlier rows.
    if (c && (dwIndex == c->index || dwIndex == c->index + 1)) {
      q = std::make_unique<Stmt>(db, dwIndex == c->index
                                         ? "SELECT name, mtime, fold FROM keys WHERE parent=? AND fold>=? ORDER BY fold LIMIT 1"
                                         : "SELECT name, mtime, fold FROM keys WHERE parent=? AND fold>? ORDER BY fold LIMIT 1");
      q->Int(1, h.id).Blob(2, c->fold);
    } else {
      q = std::make_unique<Stmt>(db, "SELECT name, mtime, fold FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
      q->Int(1, h.id).Int(2, dwIndex);
    }
    if (!q->Step()) return ERROR_NO_MORE_ITEMS;
    // Saved before the buffer size is tested, so a retry after ERROR_MORE_DATA finds its entry
    // through the cursor.
    if (own) own->keys = EnumCursor{true, dwIndex, q->ColBlob(2), 0, stamp};
    const std::u16string name = NameFromBytes(q->ColBlob(0));
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    CopyName(name, lpName, lpcchName);
    if (lpClass && lpcchClass && *lpcchClass) {
      lpClass[0] = 0;
      *lpcchClass = 0;
    }
    if (lpftLastWriteTime) *lpftLastWriteTime = static_cast<uint64_t>(q->ColInt(1));
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValue(HKEY hKey, DWORD dwIndex, char16_t* lpValueName, DWORD* lpcchValueName, DWORD*,
                  DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  return Guard([&](sqlite3* db) -> LONG {
    Txn t(db, false);
    const Handle h = Resolve(db, hKey);
    Require(h, KEY_QUERY_VALUE);
    Handle* own = IsPredefinedValue(hKey) ? nullptr : R().FindHandle(hKey);
    // Writing or deleting a value of this key changes c_val, which voids the cursor. The next call
    // then counts from the start again.
    const int64_t stamp = OwnStamp(db, h.id, "SELECT c_val FROM keys WHERE id=?");
    const EnumCursor* c = own && own->vals.valid && own->vals.stamp == stamp ? &own->vals : nullptr;
    std::unique_ptr<Stmt> q;
    if (c && (dwIndex == c->index || dwIndex == c->index + 1)) {
      q = std::make_unique<Stmt>(db, dwIndex == c->index
                                         ? "SELECT name, type, data, seq FROM vals WHERE key=? AND seq>=? ORDER BY seq LIMIT 1"
                                         : "SELECT name, type, data, seq FROM vals WHERE key=? AND seq>? ORDER BY seq LIMIT 1");
      q->Int(1, h.id).Int(2, c->seq);
    } else {
      // Values come in the order they were created, unlike subkeys, which come sorted by name.
      q = std::make_unique<Stmt>(db, "SELECT name, type, data, seq FROM vals WHERE key=? ORDER BY seq LIMIT 1 OFFSET ?");
      q->Int(1, h.id).Int(2, dwIndex);
    }
    if (!q->Step()) return ERROR_NO_MORE_ITEMS;
    if (own) own->vals = EnumCursor{true, dwIndex, {}, q->ColInt(3), stamp};
    const std::u16string name = NameFromBytes(q->ColBlob(0));
    const Bytes data = q->ColBlob(2);
    if (name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    CopyName(name, lpValueName, lpcchValueName);
    if (lpType) *lpType = static_cast<DWORD>(q->ColInt(1));
    if (lpcbData) {
      const DWORD room = *lpcbData;
      *lpcbData = static_cast<DWORD>(data.size());
      if (lpData) {
        // By this point the name, the type and the size needed have been delivered; the data alone
        // is missing.
        if (room < data.size()) return ERROR_MORE_DATA;
        if (!data.empty()) std::memcpy(lpData, data.data(), data.size());
      }
    }
    return ERROR_SUCCESS;
  });
}

LONG RegQueryInfoKey(HKEY hKey, char16_t* lpClass, DWORD* lpcchClass, DWORD*, DWORD* lpcSubKeys,
                     DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                     DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                     uint64_t* lpftLastWriteTime) {
  return Guard([&](sqlite3* db) -> LONG {
    Txn t(db, false);
    const Handle h = Resolve(db, hKey);
    Require(h, KEY_QUERY_VALUE);
    // Names are stored with two bytes per unit, hence the halving to get characters. An aggregate
    // query returns a row even for a key without children, where coalesce turns the null maximum
    // into 0.
    Stmt k(db, "SELECT count(*), coalesce(max(length(name)), 0) / 2 FROM keys WHERE parent=?");
    k.Int(1, h.id);
    k.Step();
    Stmt v(db,
           "SELECT count(*), coalesce(max(length(name)), 0) / 2, coalesce(max(length(data)), 0)"
           " FROM vals WHERE key=?");
    v.Int(1, h.id);
    v.Step();
    Stmt m(db, "SELECT mtime, acl FROM keys WHERE id=?");
    m.Int(1, h.id);
    m.Step();
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(k.ColInt(0));
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(k.ColInt(1));
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(v.ColInt(0));
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(v.ColInt(1));
    if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(v.ColInt(2));
    // Size of the key's own stored list in this layer's encoding; 0 when it has none and merely
    // inherits.
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = static_cast<DWORD>(m.ColBlob(1).size());
    if (lpftLastWriteTime) *lpftLastWriteTime = static_cast<uint64_t>(m.ColInt(0));
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKeyEx(HKEY hKey, const char16_t* lpSubKey, REGSAM samDesired, DWORD) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return Guard([&](sqlite3* db) -> LONG {
    bool view32 = false;
    const Loc loc = Target(hKey, lpSubKey, samDesired, &view32);
    // Confirms that the handle is still valid. The right to delete is checked on the target key in
    // DeleteKeyAt, and samDesired serves here to choose the view.
    if (!IsPredefinedValue(hKey)) Resolve(db, hKey);
    return DeleteKeyAt(db, loc);
  });
}

// With no view flag, the view comes from the handle, or from the process for a predefined root.
LONG RegDeleteKey(HKEY hKey, const char16_t* lpSubKey) { return RegDeleteKeyEx(hKey, lpSubKey, 0, 0); }

LONG RegDeleteTree(HKEY hKey, const char16_t* lpSubKey) {
  return Guard([&](sqlite3* db) -> LONG {
    bool view32 = false;
    const Loc loc = Target(hKey, lpSubKey, 0, &view32);
    Txn t(db, true);
    if (!IsPredefinedValue(hKey)) {
      const Handle h = Resolve(db, hKey);
      Require(h, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE);
    }
    const int64_t id = Lookup(db, loc);
    if (!id) return ERROR_FILE_NOT_FOUND;
    // Without subkey text the tree below hKey and its values go, but the key itself stays, so the
    // handle remains usable.
    const bool withKey = HasSubKeyText(lpSubKey);
    std::vector<int64_t> ids = Subtree(db, id);
    // Checks the whole tree before the first row is removed; one refused key stops the entire
    // deletion.
    for (const int64_t k : ids)
      if (k != id || withKey) CheckAccess(db, k, DELETE);
    // Children before parents, so no key is ever left without its parent.
    std::reverse(ids.begin(), ids.end());
    for (const int64_t k : ids)
      if (k != id) DeleteRows(db, k);
    if (withKey) {
      // Read while the row still exists; after DeleteRows it could not be found.
      const int64_t parent = ParentOf(db, id);
      DeleteRows(db, id);
      Touch(db, parent, Change::Name);
    } else {
      Stmt(db, "DELETE FROM vals WHERE key=?").Int(1, id).Run();
      // The key survives but has lost both subkeys and values, so watchers of either kind must be
      // told.
      Touch(db, id, Change::Name);
      Touch(db, id, Change::Value);
    }
    t.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                             std::shared_ptr<thr::Event> hEvent, BOOL fAsynchronous) {
  if (fAsynchronous && !hEvent) return ERROR_INVALID_PARAMETER;
  if (!(dwNotifyFilter & 0xF)) return ERROR_INVALID_PARAMETER;
  Watch w;
  w.subtree = bWatchSubtree != 0;
  w.filter = dwNotifyFilter;
  // A synchronous call waits on an event of its own, so both forms share the same list and poller.
  w.event = fAsynchronous ? hEvent : std::make_shared<thr::Event>(true, false);
  const LONG rc = Guard([&](sqlite3* db) -> LONG {
    const Handle h = Resolve(db, hKey);
    Require(h, KEY_NOTIFY);
    bool exists = false;
    w.id = h.id;
    // Taken under the lock before the watch joins the list, so a change made after this call
    // returns cannot be missed.
    w.base = ReadStamps(db, h.id, &exists);
    if (!exists) return ERROR_KEY_DELETED;
    // 0 matches no real handle, so RemoveHandle does not end a watch on a predefined root.
    w.handle = IsPredefinedValue(hKey) ? 0 : reinterpret_cast<uintptr_t>(hKey);
    Registry& r = R();
    r.m_watches.push_back(w);
    if (!r.m_pollerRunning) {
      r.m_pollerRunning = true;
      // Makes the new poller's first round compare each watch, in case something changed between
      // the stamps above and that round.
      r.m_lastCounter = -1;
      std::thread(PollerLoop).detach();
    }
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS || fAsynchronous) return rc;
  // Waits after Guard has released the lock, which the poller needs in order to set the event.
  // Closing the handle or the database also ends the wait.
  w.event->Wait();
  return ERROR_SUCCESS;
}

LONG RegGetKeyAcl(HKEY hKey, KeyAcl& acl) {
  return Guard([&](sqlite3* db) -> LONG {
    Txn t(db, false);
    const Handle h = Resolve(db, hKey);
    // Includes the inherited entries, marked as such, so the result may be longer than the list
    // stored on the key.
    acl = EffectiveAcl(db, h.id);
    return ERROR_SUCCESS;
  });
}

namespace {

LONG SetAclOf(sqlite3* db, int64_t id, const KeyAcl& acl) {
  // Storing NULL takes the key's own list away, after which its ancestors' entries alone apply.
  if (!acl.present) {
    Stmt(db, "UPDATE keys SET acl=NULL WHERE id=?").Int(1, id).Run();
  } else {
    KeyAcl own;
    own.present = true;
    own.protectedDacl = acl.protectedDacl;
    for (Ace a : acl.aces) {
      // An invalid entry returns before anything is written, and the callers commit on success
      // only.
      if (a.type != ACCESS_ALLOWED_ACE_TYPE && a.type != ACCESS_DENIED_ACE_TYPE) return ERROR_INVALID_ACL;
      if (a.sid.empty()) return ERROR_INVALID_ACL;
      // Inherited entries come from the parent again unless the list stops inheriting.
      if (a.flags & INHERITED_ACE) {
        // Reading a list and writing it back would otherwise store the inherited entries as the
        // key's own, next to the ones still arriving from the parent.
        if (!acl.protectedDacl) continue;
        // A protected list no longer receives anything from above, so the inherited entries are
        // kept as its own.
        a.flags = static_cast<uint8_t>(a.flags & ~INHERITED_ACE);
      }
      a.mask = MapGeneric(a.mask) | (a.mask & ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ));
      own.aces.push_back(a);
    }
    Stmt(db, "UPDATE keys SET acl=? WHERE id=?").Blob(1, EncodeAcl(own)).Int(2, id).Run();
  }
  Touch(db, id, Change::Security);
  return ERROR_SUCCESS;
}

bool NamedLoc(WStr name, Loc& loc) {
  static const struct {
    const char16_t* prefix;
    HKEY root;
  } kRoots[] = {{u"MACHINE", HKEY_LOCAL_MACHINE},     {u"USERS", HKEY_USERS},
                {u"CLASSES_ROOT", HKEY_CLASSES_ROOT}, {u"CURRENT_USER", HKEY_CURRENT_USER},
                {u"CONFIG", HKEY_CURRENT_CONFIG}};
  // Without a backslash, slash is npos and the whole name is the root. "MACHINE\SOFTWARE\Acme"
  // gives the machine root with two components. No view redirection is applied to such names.
  const size_t slash = name.find(u'\\');
  const WStr head = name.substr(0, slash);
  for (const auto& r : kRoots) {
    if (!Eq(head, r.prefix)) continue;
    PredefinedLoc(r.root, loc);
    if (slash != WStr::npos) {
      const std::u16string rest(name.substr(slash + 1));
      AppendPath(loc, rest.c_str());
    }
    return true;
  }
  return false;
}

}  // namespace

LONG RegSetKeyAcl(HKEY hKey, const KeyAcl& acl) {
  return Guard([&](sqlite3* db) -> LONG {
    Txn t(db, true);
    const Handle h = Resolve(db, hKey);
    // Judged by the access list as it stands now, not by the rights the handle was opened with.
    CheckAccess(db, h.id, WRITE_DAC);
    const LONG rc = SetAclOf(db, h.id, acl);
    if (rc == ERROR_SUCCESS) t.Commit();
    return rc;
  });
}

LONG GetNamedKeyAcl(WStr objectName, KeyAcl& acl) {
  return Guard([&](sqlite3* db) -> LONG {
    Loc loc;
    if (!NamedLoc(objectName, loc)) return ERROR_INVALID_PARAMETER;
    Txn t(db, false);
    const int64_t id = Lookup(db, loc);
    if (!id) return ERROR_FILE_NOT_FOUND;
    acl = EffectiveAcl(db, id);
    return ERROR_SUCCESS;
  });
}

LONG SetNamedKeyAcl(WStr objectName, const KeyAcl& acl) {
  return Guard([&](sqlite3* db) -> LONG {
    Loc loc;
    if (!NamedLoc(objectName, loc)) return ERROR_INVALID_PARAMETER;
    Txn t(db, true);
    const int64_t id = Lookup(db, loc);
    if (!id) return ERROR_FILE_NOT_FOUND;
    CheckAccess(db, id, WRITE_DAC);
    const LONG rc = SetAclOf(db, id, acl);
    if (rc == ERROR_SUCCESS) t.Commit();
    return rc;
  });
}

}  // namespace win

namespace reg {

void SetDiskFullForTests(bool full) { g_diskFullForTests = full; }

LONG WriteTogether(const std::function<bool()>& writes) {
  // Held for the whole callback, so registry calls from other threads wait until the group is
  // finished.
  std::lock_guard<std::recursive_mutex> g(R().lock);
  if (g_togetherDepth > 0) {
    // Already inside one: these writes are part of it.
    return writes() ? ERROR_SUCCESS : ERROR_CANCELLED;
  }
  sqlite3* db = nullptr;
  try {
    db = R().Db();
    Exec(db, "BEGIN IMMEDIATE");
  } catch (const RegError& e) {
    return e.code;
  }
  bool ok = false;
  // Raised only once the outer transaction is open, since from here on each Txn on this connection
  // opens a savepoint inside it.
  ++g_togetherDepth;
  try {
    ok = writes();
  } catch (...) {
    --g_togetherDepth;
    // Unlike Guard, the exception of the callback is passed on to the caller, after its writes
    // have been undone.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  --g_togetherDepth;
  // The connection a reopened root left behind is not this one: nothing to commit.
  if (R().Current() != db) return ERROR_REGISTRY_IO_FAILED;
  if (!ok) {
    // Also discards inner calls that reported success: their savepoints were merely merged into
    // this transaction.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ERROR_CANCELLED;
  }
  if (g_diskFullForTests.load()) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ERROR_DISK_FULL;
  }
  const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  // A commit that fails, for instance because the database is busy, can leave the transaction
  // open, and the next BEGIN would then fail.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return MapSqlite(rc);
}

std::string DatabasePath() {
  const std::string root = machine::Root();
  // An empty path makes Registry::Db throw ERROR_REGISTRY_IO_FAILED, so registry calls fail
  // cleanly while no machine root is set.
  return root.empty() ? std::string() : root + "/registry.db";
}

bool ProcessIsWow64() { return machine::Setting("os.wow64", "0") == "1" && OsHas32BitView(); }

std::vector<std::string> ProcessSids() {
  std::lock_guard<std::recursive_mutex> g(R().lock);
  return R().sids;
}

// Counts for access checks from now on; handles already open keep the rights they were granted.
void SetProcessSids(std::vector<std::string> sids) {
  std::lock_guard<std::recursive_mutex> g(R().lock);
  R().sids = std::move(sids);
}

LONG QueryValue(HKEY hKey, WStr valueName, DWORD& type, std::vector<uint8_t>& data) {
  const std::u16string name(valueName);
  // Asking for the size and reading the data are two separate calls, so the value can grow in
  // between. ERROR_MORE_DATA then starts another round, up to eight.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = 0;
    LONG rc = win::RegQueryValueEx(hKey, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    data.resize(size);
    rc = win::RegQueryValueEx(hKey, name.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &size);
    if (data.empty() && rc == ERROR_SUCCESS) return rc;
    if (rc != ERROR_MORE_DATA) {
      // The value may have shrunk since the size was asked: with 10 bytes reserved and 6 read, the
      // vector is cut to 6.
      data.resize(size);
      return rc;
    }
  }
  return ERROR_MORE_DATA;  // another writer kept growing the value
}

LONG SetValue(HKEY hKey, WStr valueName, DWORD type, const std::vector<uint8_t>& data) {
  const std::u16string name(valueName);
  return win::RegSetValueEx(hKey, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                            static_cast<DWORD>(data.size()));
}

LONG UpdateValue(HKEY hKey, WStr valueName, const ValueChange& change) {
  const std::u16string name(valueName);
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return Guard([&](sqlite3* db) -> LONG {
    // Reading, deciding and writing share one write transaction, so no other process can change
    // the value in between.
    Txn t(db, true);
    const Handle h = Resolve(db, hKey);
    Require(h, win::KEY_QUERY_VALUE | win::KEY_SET_VALUE);
    const Bytes fold = FoldBytes(name);
    bool exists = false;
    DWORD type = win::REG_NONE;
    Bytes data;
    {
      Stmt q(db, "SELECT type, data FROM vals WHERE key=? AND fold=?");
      q.Int(1, h.id).Blob(2, fold);
      if (q.Step()) {
        exists = true;
        type = static_cast<DWORD>(q.ColInt(0));
        data = q.ColBlob(1);
      }
    }
    // The callback runs with the transaction open. Outside WriteTogether it must not make registry
    // calls that begin their own transaction, because SQLite refuses a BEGIN within one.
    switch (change(exists, type, data)) {
      case ValueUpdate::Keep:
        // Nothing was written, so leaving without a commit loses nothing and no watcher is woken.
        return ERROR_SUCCESS;
      case ValueUpdate::Write: {
        const LONG rc = win::StoreValue(db, h, name, type, data);
        if (rc != ERROR_SUCCESS) return rc;
        break;
      }
      case ValueUpdate::Delete: {
        if (!exists) return ERROR_SUCCESS;
        Stmt del(db, "DELETE FROM vals WHERE key=? AND fold=?");
        del.Int(1, h.id).Blob(2, fold).Run();
        Touch(db, h.id, Change::Value);
        break;
      }
    }
    t.Commit();
    return ERROR_SUCCESS;
  });
}

std::vector<uint8_t> SzBytes(WStr text) {
  // The terminator counts as part of the data: "AB" becomes 41 00 42 00 00 00, six bytes.
  Bytes b = NameBytes(text);
  b.push_back(0);
  b.push_back(0);
  return b;
}

std::vector<uint8_t> MultiSzBytes(const std::vector<std::u16string>& items) {
  Bytes b;
  for (const auto& s : items) {
    const Bytes one = SzBytes(s);
    b.insert(b.end(), one.begin(), one.end());
  }
  // An extra terminator closes the list: "a" and "b" take 4 bytes each plus these 2, ten in all.
  // An empty item would look like this end mark, and MultiSzFromBytes would stop there.
  b.push_back(0);
  b.push_back(0);
  return b;
}

std::vector<uint8_t> DwordBytes(DWORD v) {
  // Lowest byte first: 259, which is 0x0103, becomes 03 01 00 00.
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::u16string TextFromBytes(const std::vector<uint8_t>& data) {
  std::u16string s = NameFromBytes(data);
  // Cuts at the first terminator, and accepts data stored without one.
  const size_t z = s.find(u'\0');
  if (z != std::u16string::npos) s.resize(z);
  return s;
}

std::vector<std::u16string> MultiSzFromBytes(const std::vector<uint8_t>& data) {
  const std::u16string all = NameFromBytes(data);
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start < all.size()) {
    const size_t z = all.find(u'\0', start);
    const std::u16string item = all.substr(start, z == std::u16string::npos ? std::u16string::npos : z - start);
    // An empty item is the end mark of the list, so whatever follows it is ignored. A last item
    // without a terminator is still returned.
    if (item.empty()) break;
    out.push_back(item);
    if (z == std::u16string::npos) break;
    start = z + 1;
  }
  return out;
}

void ResetForTests() {
  std::lock_guard<std::recursive_mutex> g(R().lock);
  // Open handles become invalid and watches fire. The database file stays, and the next call opens
  // it again.
  R().Close();
}

}  // namespace reg
