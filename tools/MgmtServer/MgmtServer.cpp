/*
 * Runs small HTTP servers on the loopback interface that record what a client sends and answer as
 * a test has scripted. GET and POST requests on Server go to Core::Answer, which records them,
 * lets the proxy check refuse them, then tries the path's script, then the served folders, and
 * ends with 404. Test threads and handler threads share Core under one mutex, and one condition
 * variable carries stops, releases and news of held requests. A second class sends response
 * headers without an end over a plain socket. Stop wakes the waiting threads before it joins.
 */
#include "MgmtServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace mgmtfix {

namespace {

// The longest a scripted pause or stall holds a server thread.
constexpr auto kMaxHold = std::chrono::seconds(30);
// A multipart body is recorded as sent: the library would take it apart, so its
// Content-Type is parked under this name until the request is recorded.
const char* const kParkedType = "X-Fixture-Parked-Content-Type";

// The cast matters: tolower is undefined for the negative values a plain char can have.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A string shorter than the prefix compares unequal, so no length check is needed.
bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The caller makes sure that o + 1 lies inside the string. The casts keep bytes from 0x80 up from
// being sign-extended into the high half.
uint16_t Le16(const std::string& b, size_t o) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[o]) | (static_cast<uint8_t>(b[o + 1]) << 8));
}
uint32_t Le32(const std::string& b, size_t o) { return Le16(b, o) | (static_cast<uint32_t>(Le16(b, o + 2)) << 16); }
void PutLe16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void PutLe32(std::string& b, uint32_t v) {
  PutLe16(b, static_cast<uint16_t>(v & 0xFFFF));
  PutLe16(b, static_cast<uint16_t>(v >> 16));
}

// A type 2 message made only of its fixed part: 8 signature, 4 type, 8 name field, 4 flags, 8
// challenge, 8 zero and 8 information bytes make 48. Both empty fields therefore point to offset
// 48, the end.
std::string NtlmChallenge() {
  // The explicit length keeps the zero byte that belongs to the signature.
  std::string m("NTLMSSP\0", 8);
  PutLe32(m, 2);
  PutLe16(m, 0);  // target name: empty, at the end
  PutLe16(m, 0);
  PutLe32(m, 48);
  PutLe32(m, 0x00008201);  // unicode, NTLM, always sign
  m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  m += std::string(8, '\0');
  PutLe16(m, 0);  // target information: empty
  PutLe16(m, 0);
  PutLe32(m, 48);
  return m;
}

// The NTLM message type (1, 2, 3) of a decoded message; 0 when it is none.
int NtlmType(const std::string& m) {
  // Twelve bytes are the signature and the type number, the least that Le32 at 8 can read.
  if (m.size() < 12 || m.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) return 0;
  return static_cast<int>(Le32(m, 8));
}

// One name field of an authenticate message (domain at 28, user at 36).
bool NtlmField(const std::string& m, size_t at, std::string& out) {
  // A field is a 16-bit length, a second 16-bit size that is skipped here, and a 32-bit offset.
  // The caller has checked that the message has at least 64 bytes, which also covers the flags at
  // 60.
  const uint16_t len = Le16(m, at);
  const uint32_t off = Le32(m, at + 4);
  // The offset is tested first so that the subtraction cannot wrap; adding offset and length
  // could.
  if (off > m.size() || len > m.size() - off) return false;
  const bool unicode = (Le32(m, 60) & 1) != 0;
  out.clear();
  if (!unicode) {
    out = m.substr(off, len);
    return true;
  }
  if (len % 2) return false;
  for (size_t i = 0; i < len; i += 2) {
    const uint16_t c = Le16(m, off + i);
    // Each unit outside ASCII becomes one question mark, so a surrogate pair gives two.
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return true;
}

// "domain\user" (or "user") of an authenticate message; false when it is malformed.
bool NtlmUser(const std::string& m, std::string& user) {
  if (NtlmType(m) != 3 || m.size() < 64) return false;
  std::string domain;
  if (!NtlmField(m, 28, domain) || !NtlmField(m, 36, user)) return false;
  if (!domain.empty()) user = domain + "\\" + user;
  return true;
}

}  // namespace

bool RecordedRequest::HasHeader(const std::string& name) const {
  const std::string n = Lower(name);
  for (const auto& h : headers)
    if (Lower(h.first) == n) return true;
  return false;
}

// The first match wins, without regard to case. A missing header and an empty one both give an
// empty string; HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  const std::string n = Lower(name);
  for (const auto& h : headers)
    if (Lower(h.first) == n) return h.second;
  return std::string();
}

// Lower-cased and sorted, so tests can compare sets of names whatever order they were kept in. A
// header sent twice is listed twice.
std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(Lower(h.first));
  std::sort(names.begin(), names.end());
  return names;
}

// Produces a zlib stream at the highest level. The buffer starts at the worst-case size, and
// compress2 puts the real size in n. A failure gives an empty string, which no successful call
// returns, as even empty input yields a stream.
std::string Deflate(const std::string& data) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                9) != Z_OK)
    return std::string();
  out.resize(n);
  return out;
}

// Succeeds only if the input is exactly one complete zlib stream: a cut stream and bytes after its
// end both fail, and out is then empty.
bool Inflate(const std::string& data, std::string& out) {
  out.clear();
  if (data.empty()) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    // Limits what a small body can unfold to. A stream still unfinished beyond 64 MiB leaves the
    // loop with Z_OK, which counts as a failure below.
    if (out.size() > (64u << 20)) break;
  }
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!ok) out.clear();
  return ok;
}

std::string Base64Encode(const std::string& data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                       static_cast<uint8_t>(data[i + 2]);
    // Three bytes fill 24 bits, so the top shift yields at most 63 and needs no mask.
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
  }
  // One byte is left over: "M" is 0x4D, its bits split into 19 and 16, and the result is "TQ==".
  if (i + 1 == data.size()) {
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

// Collects six bits per character and gives out a byte whenever eight are there. For "TQ==", 19
// and 16 make 1232 in 12 bits; shifted right by 4 that is 77, "M", and the four spare bits are
// dropped. Line breaks and other characters outside the alphabet make it fail.
bool Base64Decode(const std::string& text, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') { ++pad; continue; }
    else return false;
    // Padding may only stand at the end; a data character after it is an error.
    if (pad) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return pad <= 2;
}

// What the test's threads and the handler threads share. The lock guards the members from stopping
// down to challenges; http, thread and port are set up by Start before requests arrive.
struct Server::Core {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  mutable std::mutex lock;
  // Signals three things: the server stops, a path is released, or a request has begun to be held.
  // Every waiter has its own condition, so wake-ups must go to all of them.
  std::condition_variable released;
  bool stopping = false;
  std::map<std::string, Script> scripts;
  std::map<std::string, int> served;  // requests answered per scripted path
  std::map<std::string, uint64_t> sent;  // body bytes of huge and dripping answers
  std::map<std::string, int> held;       // requests being kept per held path
  std::set<std::string> releasedPaths;   // held paths let go
  std::vector<std::pair<std::string, std::string>> folders;
  std::vector<RecordedRequest> requests;
  ProxyAuth proxyAuth = ProxyAuth::None;
  std::string proxyUser, proxyPassword;
  // NTLM takes several requests on one connection, and the client's port is what ties them
  // together.
  std::set<int> ntlmChallenged;  // connections (by client port) sent a challenge
  int challenges = 0;

  // Waits up to ms (bounded) unless the server stops first; true when it stops.
  bool Hold(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> g(lock);
    // The condition is tested before sleeping, so a hold begun after the stop returns true at
    // once. A pause of 60000 ms ends after 30 seconds.
    return released.wait_for(g, std::min<std::chrono::milliseconds>(ms, kMaxHold), [this] { return stopping; });
  }

  // Keeps the request as the client sent it and returns a copy for the caller to work with. It
  // runs before the proxy check, so requests refused with 407 are recorded too.
  RecordedRequest Record(const httplib::Request& req, const std::string& body) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.remotePort = req.remote_port;
    std::string t = req.target;
    // A client that talks to a proxy sends the whole URL as target. The search for the path starts
    // behind "://", and a URL without a path means "/".
    if (StartsWith(Lower(t), "http://") || StartsWith(Lower(t), "https://")) {
      r.viaProxy = true;
      const size_t slash = t.find('/', t.find("://") + 3);
      t = slash == std::string::npos ? "/" : t.substr(slash);
    }
    // The path "/a?x=1" is split into "/a" and "x=1"; scripts and folders are looked up by the
    // part before the question mark.
    const size_t q = t.find('?');
    r.path = t.substr(0, q);
    if (q != std::string::npos) r.query = t.substr(q + 1);
    for (const auto& h : req.headers) {
      // The library files the peer's and its own addresses among the headers.
      if (h.first == kParkedType || h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" ||
          h.first == "LOCAL_ADDR" || h.first == "LOCAL_PORT")
        continue;
      // Puts back the type that the pre-routing handler in Start replaced.
      if (Lower(h.first) == "content-type" && req.has_header(kParkedType))
        r.headers.emplace_back(h.first, req.get_header_value(kParkedType));
      else
        r.headers.emplace_back(h.first, h.second);
    }
    r.body = body;
    r.bodyInflates = Inflate(body, r.inflated);
    // Taken only now, so that inflating a large body does not block the other threads.
    std::lock_guard<std::mutex> g(lock);
    requests.push_back(r);
    return r;
  }

  // How fast a request body for this path is read: {pause, bytes between pauses}.
  std::pair<uint32_t, size_t> ReadPace(const httplib::Request& req) {
    // Works on the raw target because the body is still to be read and Record has not run yet.
    std::string t = req.target;
    if (StartsWith(Lower(t), "http://") || StartsWith(Lower(t), "https://")) {
      const size_t slash = t.find('/', t.find("://") + 3);
      t = slash == std::string::npos ? "/" : t.substr(slash);
    }
    std::lock_guard<std::mutex> g(lock);
    auto it = scripts.find(t.substr(0, t.find('?')));
    if (it == scripts.end()) return {0, 0};
    // The first number 0 means no pauses. At least one byte is returned, so a script without a
    // piece size pauses after every block received.
    return {it->second.readMs, std::max<size_t>(it->second.readBytes, 1)};
  }

  // False when the proxy answered 407 instead.
  bool ProxyAdmits(const RecordedRequest& r, httplib::Response& res) {
    // Direct requests pass even when a proxy scheme is set. On refusal the status and the header
    // naming the scheme are already in res, and the caller adds only the text.
    std::unique_lock<std::mutex> g(lock);
    if (!r.viaProxy || proxyAuth == ProxyAuth::None) return true;
    const std::string auth = r.Header("Proxy-Authorization");
    const size_t sp = auth.find(' ');
    // Without a space the whole value is the scheme and the token stays empty.
    const std::string scheme = Lower(auth.substr(0, sp));
    std::string token = sp == std::string::npos ? std::string() : auth.substr(sp + 1);
    std::string decoded;
    if (proxyAuth == ProxyAuth::Basic) {
      if (scheme == "basic" && Base64Decode(token, decoded) && decoded == proxyUser + ":" + proxyPassword) return true;
      res.set_header("Proxy-Authenticate", "Basic realm=\"fixture\"");
    } else {
      if (scheme == "ntlm" && Base64Decode(token, decoded)) {
        const int type = NtlmType(decoded);
        // First step of the handshake: the answer is again 407, now with the challenge. A client
        // that starts without credentials is thus counted twice in challenges before it gets in.
        if (type == 1) {
          ntlmChallenged.insert(r.remotePort);
          res.set_header("Proxy-Authenticate", "NTLM " + Base64Encode(NtlmChallenge()));
          res.status = 407;
          ++challenges;
          return false;
        }
        std::string user;
        // A type 3 message counts only on a connection that was sent a challenge.
        if (type == 3 && ntlmChallenged.count(r.remotePort) && NtlmUser(decoded, user)) {
          // The challenge is used up even when the name does not fit, so the next try must begin
          // with type 1 again.
          ntlmChallenged.erase(r.remotePort);
          if (Lower(user) == Lower(proxyUser)) return true;
        }
      }
      res.set_header("Proxy-Authenticate", "NTLM");
    }
    res.status = 407;
    ++challenges;
    return false;
  }

  // Decides who answers: a script goes before a served folder, and a refused proxy request reaches
  // neither and does not add to the script's count.
  void Answer(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    const RecordedRequest r = Record(req, body);
    if (!ProxyAdmits(r, res)) {
      res.set_content("Proxy authentication required", "text/plain");
      return;
    }
    Script s;
    bool scripted = false;
    int seen = 0;
    {
      std::lock_guard<std::mutex> g(lock);
      auto it = scripts.find(r.path);
      if (it != scripts.end()) {
        // Copied so the lock can be dropped: AnswerScript may wait for a long time, and its
        // helpers take the same lock, which is not recursive.
        s = it->second;
        scripted = true;
        // The first request sees 0, as failTimes expects.
        seen = served[r.path]++;
      }
    }
    if (scripted) {
      AnswerScript(r.path, s, seen, res);
      return;
    }
    if (req.method == "GET" && ServeFile(r.path, res)) return;
    res.status = 404;
    res.set_content("Not found", "text/plain");
  }

  void CountSent(const std::string& path, size_t n) {
    std::lock_guard<std::mutex> g(lock);
    sent[path] += n;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> g(lock);
    return stopping;
  }

  // Keeps the request until the path is released or the server stops (bounded).
  void HoldUntilReleased(const std::string& path) {
    std::unique_lock<std::mutex> g(lock);
    // Counted and announced under the lock, so WaitHeld in a test thread learns that the request
    // has arrived.
    ++held[path];
    released.notify_all();
    // A path released before its request came is already in the set, and the request passes
    // without waiting.
    released.wait_for(g, kMaxHold, [&] { return stopping || releasedPaths.count(path) != 0; });
    --held[path];
  }

  // Applies the script in a fixed order: hold, delay, scripted failures, then one form of body.
  // The body forms exclude each other, and the first one set in the chain below wins.
  void AnswerScript(const std::string& path, const Script& s, int seen, httplib::Response& res) {
    if (s.hold) HoldUntilReleased(path);
    if (s.delayMs && Hold(std::chrono::milliseconds(s.delayMs))) {
      res.status = 503;
      return;
    }
    // With failTimes 2 the requests with seen 0 and 1 fail, and the third gets the real answer.
    if (seen < s.failTimes) {
      res.status = s.failStatus;
      res.set_content("Scripted failure", "text/plain");
      return;
    }
    res.status = s.status;
    for (const auto& h : s.headers) res.set_header(h.first, h.second);
    // The content providers run after this method has returned, so they share ownership of the
    // body instead of pointing to a local.
    auto body = std::make_shared<std::string>(s.deflate ? Deflate(s.body) : s.body);
    const char* type = s.deflate ? "application/octet-stream" : "text/plain";
    if (s.claimLength) {
      // The library sends a chunked answer; the claimed length goes out beside it.
      res.set_header("Content-Length", std::to_string(s.claimLength));
      // The length really sent, which may differ from the claimed one: hugeBody bytes of filler if
      // that is set, else the script's body.
      const uint64_t total = s.hugeBody ? s.hugeBody : body->size();
      res.set_chunked_content_provider(type, [this, path, body, total, filler = s.hugeBody != 0](
                                                 size_t offset, httplib::DataSink& sink) {
        static const std::string& fill = *new std::string(64 * 1024, 'x');  // never destroyed: read during exit()
        if (offset >= total) {
          sink.done();
          return true;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(total - offset, 64 * 1024));
        // The filler is one block sent again and again, so only a real body moves on by the
        // offset.
        const char* from = filler ? fill.data() : body->data() + offset;
        if (Stopping() || !sink.write(from, n)) return false;
        CountSent(path, n);
        return true;
      });
    } else if (s.hugeBody) {
      res.set_content_provider(s.hugeBody, type, [this, path](size_t, size_t length, httplib::DataSink& sink) {
        static const std::string& filler = *new std::string(64 * 1024, 'x');  // never destroyed, as above
        const size_t n = std::min<size_t>(length, filler.size());
        // Returning false gives up the answer, so a stop does not have to wait until the huge body
        // is through.
        if (Stopping() || !sink.write(filler.data(), n)) return false;
        CountSent(path, n);
        return true;
      });
    } else if (s.dripMs) {
      // At least one byte, since a piece of zero bytes would never get to the end.
      const size_t piece = std::max<uint32_t>(s.dripBytes, 1);
      res.set_content_provider(body->size(), type, [this, path, body, piece, ms = s.dripMs](
                                                       size_t offset, size_t length, httplib::DataSink& sink) {
        const size_t n = std::min(piece, length);
        // The pause comes before every piece, the first included: 10 bytes in pieces of 4 go out
        // as 4, 4 and 2 after three pauses.
        if (Hold(std::chrono::milliseconds(ms)) || !sink.write(body->data() + offset, n)) return false;
        CountSent(path, n);
        return true;
      });
    } else if (s.stall) {
      // Announces one byte more than the body and sends none of it, so the client is left waiting
      // even when the script's body is empty.
      res.set_content_provider(body->size() + 1, type, [this](size_t, size_t, httplib::DataSink&) {
        Hold(kMaxHold);
        return false;
      });
    } else if (s.closeMidBody) {
      // The full length is announced but half is sent, rounded down: of 9 bytes the client gets 4
      // before the transfer breaks off.
      res.set_content_provider(body->size(), type, [body](size_t, size_t, httplib::DataSink& sink) {
        sink.write(body->data(), body->size() / 2);
        return false;
      });
    } else if (s.noContentLength) {
      // Ended by closing the connection, as a server without a length does.
      res.set_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
        return false;
      });
    } else {
      res.set_content(*body, type);
    }
  }

  // Gives the file for a path, or false so that the caller answers 404. The first folder whose
  // prefix fits decides; later ones are not tried when the file is missing there.
  bool ServeFile(const std::string& path, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> list;
    {
      std::lock_guard<std::mutex> g(lock);
      // A copy, so that no file is read while the lock is held.
      list = folders;
    }
    for (const auto& [prefix, folder] : list) {
      // The added slash keeps the prefix "/up" from taking "/update/a".
      if (!StartsWith(path, prefix + "/")) continue;
      const std::string rel = path.substr(prefix.size() + 1);
      // Decoded before the checks, so an escaped ".." is seen as well.
      const std::string decoded = httplib::detail::decode_url(rel, false);
      // Only plain names below the folder: no "..", no back-slashes, no empty parts.
      std::stringstream parts(decoded);
      for (std::string part; std::getline(parts, part, '/');)
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) return false;
      // getline yields no empty part after a final slash and none at all for an empty name, so
      // both are tested here.
      if (decoded.empty() || decoded.back() == '/') return false;
      const std::filesystem::path file = std::filesystem::path(folder) / decoded;
      std::error_code ec;
      // With the error code, a missing or unreadable path gives false instead of an exception.
      if (!std::filesystem::is_regular_file(file, ec)) return false;
      std::ifstream f(file, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      res.status = 200;
      res.set_content(ss.str(), "application/octet-stream");
      return true;
    }
    return false;
  }
};

Server::Server() : m_core(std::make_shared<Core>()) {}

Server::~Server() { Stop(); }

// Must be called before Start, since the options are applied when the listening socket is made.
// This callback takes the place of the library's default one, so it sets address reuse itself.
void Server::LimitReceiveBuffer(int bytes) {
  m_core->http.set_socket_options([bytes](int sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set on the listener, so every accepted connection starts with it.
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  });
}

// Sets up the handlers, binds to a free port and runs the listener in its own thread. The port is
// known before the thread starts, so Port and BaseUrl are valid once this returns true.
bool Server::Start() {
  Core* c = m_core.get();
  c->http.set_keep_alive_timeout(1);
  c->http.set_read_timeout(5, 0);
  c->http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const std::string type = req.get_header_value("Content-Type");
    // With another content type the library hands over the raw bytes instead of parsing the parts.
    // The real type travels in the parked header until Record restores it.
    if (Lower(type).find("multipart/") == 0) {
      // The request object is the server's own, non-const one.
      auto& r = const_cast<httplib::Request&>(req);
      r.set_header(kParkedType, type);
      for (auto it = r.headers.begin(); it != r.headers.end(); ++it)
        if (Lower(it->first) == "content-type") it->second = "application/octet-stream";
    }
    // Lets the request go on to the handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The plain pointer stays valid because Server owns Core, and its destructor joins the thread
  // first.
  c->http.Get(".*", [c](const httplib::Request& req, httplib::Response& res) { c->Answer(req, std::string(), res); });
  c->http.Post(".*", [c](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    const auto [readMs, readBytes] = c->ReadPace(req);
    size_t sinceHold = 0;
    reader([&](const char* data, size_t n) {
      body.append(data, n);
      // A slow link: after each piece the rest waits in the connection's buffers.
      sinceHold += n;
      if (readMs && sinceHold >= readBytes) {
        sinceHold = 0;
        // On a stop the reading ends early, and Answer gets the part of the body received so far.
        if (c->Hold(std::chrono::milliseconds(readMs))) return false;
      }
      return true;
    });
    c->Answer(req, body, res);
  });
  c->port = c->http.bind_to_any_port("127.0.0.1");
  if (c->port <= 0) return false;
  c->thread = std::thread([c] { c->http.listen_after_bind(); });
  // A stop before the listener runs would be lost: wait (bounded) until it does.
  for (int i = 0; i < 5000 && !c->http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return c->http.is_running();
}

// The flag and the wake-up come first: a handler still in a hold would otherwise keep the join
// waiting for up to 30 seconds. A second call finds no thread to join. The flag is not cleared
// again.
void Server::Stop() {
  Core* c = m_core.get();
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->stopping = true;
  }
  c->released.notify_all();
  if (c->thread.joinable()) {
    c->http.stop();
    c->thread.join();
  }
}

int Server::Port() const { return m_core->port; }

std::string Server::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_core->port); }

// Starts the path afresh: failTimes counts from zero and an earlier release no longer applies. The
// count of bytes sent goes on.
void Server::SetScript(const std::string& path, const Script& script) {
  std::lock_guard<std::mutex> g(m_core->lock);
  m_core->scripts[path] = script;
  m_core->served[path] = 0;
  m_core->releasedPaths.erase(path);
}

// Lets a test wait until a request is really being held before it acts; false when the time runs
// out first.
bool Server::WaitHeld(const std::string& path, uint32_t timeoutMs) const {
  Core* c = m_core.get();
  std::unique_lock<std::mutex> g(c->lock);
  return c->released.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    const auto it = c->held.find(path);
    return it != c->held.end() && it->second > 0;
  });
}

// Stays in force for later requests too, until SetScript is called for the path. It may come
// before the request does.
void Server::Release(const std::string& path) {
  Core* c = m_core.get();
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->releasedPaths.insert(path);
  }
  c->released.notify_all();
}

// Trailing slashes go because ServeFile adds its own: "/files/" is kept as "/files", and "/"
// becomes empty and fits every path.
void Server::ServeFolder(const std::string& prefix, const std::string& hostFolder) {
  std::lock_guard<std::mutex> g(m_core->lock);
  std::string p = prefix;
  while (!p.empty() && p.back() == '/') p.pop_back();
  m_core->folders.emplace_back(p, hostFolder);
}

void Server::RequireProxyAuth(ProxyAuth scheme, const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> g(m_core->lock);
  m_core->proxyAuth = scheme;
  m_core->proxyUser = user;
  m_core->proxyPassword = password;
}

// Returns a copy, so the caller can go through it while new requests arrive.
std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard<std::mutex> g(m_core->lock);
  return m_core->requests;
}

std::vector<RecordedRequest> Server::RequestsFor(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> g(m_core->lock);
  m_core->requests.clear();
}

// Counts only bodies sent with a claimed length, huge or dripping; other answers leave it at 0.
uint64_t Server::BytesSent(const std::string& path) const {
  std::lock_guard<std::mutex> g(m_core->lock);
  auto it = m_core->sent.find(path);
  return it == m_core->sent.end() ? 0 : it->second;
}

int Server::ProxyChallenges() const {
  std::lock_guard<std::mutex> g(m_core->lock);
  return m_core->challenges;
}

// ---- EndlessHeaderServer ----

struct EndlessHeaderServer::State {
  int listenFd = -1;
  // A pipe that ends the thread's poll calls when Stop writes to it.
  int wakeFd[2] = {-1, -1};
  std::thread thread;
  // Atomic because BytesSent reads it while the thread is adding to it.
  std::atomic<size_t> sent{0};
  size_t limit = 0;
};

EndlessHeaderServer::EndlessHeaderServer() : m_state(std::make_shared<State>()) {}
EndlessHeaderServer::~EndlessHeaderServer() { Stop(); }

// Binds with port 0 so the system picks one, then reads it back. After a failure the descriptors
// stay in the state, and Stop closes them.
bool EndlessHeaderServer::Start(size_t limitBytes) {
  State* s = m_state.get();
  s->limit = limitBytes;
  s->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd < 0 || ::pipe2(s->wakeFd, O_CLOEXEC) != 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s->listenFd, 8) != 0 ||
      ::getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  m_port = ntohs(a.sin_port);
  s->thread = std::thread([s] {
    for (;;) {
      pollfd p[2] = {{s->listenFd, POLLIN, 0}, {s->wakeFd[0], POLLIN, 0}};
      // The thread ends on a wake-up, or when 30 seconds pass without a connection. The wake byte
      // is never read, so after it breaks the inner loop it is still there to end this one.
      if (::poll(p, 2, 30000) <= 0 || (p[1].revents & POLLIN)) return;
      const int fd = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line = "HTTP/1.1 200 OK\r\n";
      // Counts this connection against the limit, while the state's counter adds up all
      // connections.
      size_t sent = 0;
      // The limit is checked between lines and can be passed by part of one: with 100, the sends
      // of 17, 78 and 78 bytes end at 173. The empty line that would close the headers is never
      // sent.
      for (int i = 0; sent < s->limit; ++i) {
        pollfd q[2] = {{fd, POLLOUT, 0}, {s->wakeFd[0], POLLIN, 0}};
        // A client that stops reading fills the buffers, and after five seconds without room the
        // connection is given up.
        if (::poll(q, 2, 5000) <= 0 || (q[1].revents & POLLIN) || !(q[0].revents & POLLOUT)) break;
        // The flag turns a write to a closed connection into an error instead of a signal that
        // would end the process.
        const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
        s->sent += static_cast<size_t>(n);
        line = "X-Filler-" + std::to_string(i) + ": " + std::string(64, 'x') + "\r\n";
      }
      ::close(fd);
    }
  });
  return true;
}

// Wakes the thread, joins it and only then closes the descriptors, as the thread polls them until
// it ends. Setting them to -1 makes a second call harmless.
void EndlessHeaderServer::Stop() {
  State* s = m_state.get();
  if (s->wakeFd[1] >= 0) {
    const char b = 1;
    (void)!::write(s->wakeFd[1], &b, 1);
  }
  if (s->thread.joinable()) s->thread.join();
  for (int* fd : {&s->listenFd, &s->wakeFd[0], &s->wakeFd[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

size_t EndlessHeaderServer::BytesSent() const { return m_state->sent; }

}  // namespace mgmtfix
