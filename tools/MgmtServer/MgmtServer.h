#pragma once
// Stand-in for the management and fileset server, and for a proxy in front of
// it: an HTTP server on 127.0.0.1 at a port the system picks. It records every
// request it is sent and answers from per-path scripts or from a folder tree.
//
// A request whose target is absolute ("http://host:port/path") came through it
// as a proxy; when proxy authentication is asked for, such requests must carry
// Basic credentials, or complete an NTLM hand-shake on their own connection,
// before they are answered. The NTLM check reads the user name of the final
// message; it does not verify the response hashes.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mgmtfix {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent
  std::string path;    // its path, without query; absolute targets reduced to it
  std::string query;   // after '?', as sent
  bool viaProxy = false;
  int remotePort = 0;  // tells connections apart
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // raw bytes
  std::string inflated;  // the body inflated when it is one whole zlib stream
  bool bodyInflates = false;

  bool HasHeader(const std::string& name) const;
  // The first header of that name (any case); "" when absent.
  std::string Header(const std::string& name) const;
  // Names of all headers, lower-cased and sorted.
  std::vector<std::string> HeaderNames() const;
};

struct Script {
  int status = 200;
  std::string body;
  bool deflate = false;  // send the body as one zlib stream
  std::vector<std::pair<std::string, std::string>> headers;
  uint32_t delayMs = 0;          // wait this long before answering
  bool stall = false;            // announce the body, then send nothing until Stop
  bool closeMidBody = false;     // announce the whole body, send half, close
  bool noContentLength = false;  // no Content-Length; the body ends with the connection
  int failTimes = 0;             // the first failTimes requests get failStatus
  int failStatus = 500;
  // Announce a Content-Length of this many bytes and send filler for as long as the
  // client reads (until Stop); the bytes it took are counted (BytesSent).
  uint64_t hugeBody = 0;
  // Send the body dripBytes at a time, one piece every dripMs (counted too).
  uint32_t dripMs = 0;
  uint32_t dripBytes = 1;
  // Send the body (or hugeBody's filler) chunked while the headers also claim this
  // Content-Length: a body that disagrees with its header (the bytes taken are counted).
  uint64_t claimLength = 0;
  // Read a request body readBytes at a time, one piece every readMs: a slow link.
  uint32_t readMs = 0;
  uint32_t readBytes = 64 * 1024;
  // Keep each request waiting, unanswered, until Release(path) (or Stop): a step of
  // the client's that is surely under way (WaitHeld tells when one is held).
  bool hold = false;
};

enum class ProxyAuth { None, Basic, Ntlm };

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before Start: every connection's receive buffer is this small, so what the
  // server has not read yet waits on the client's side, as on a slow link.
  void LimitReceiveBuffer(int bytes);
  // Listens on 127.0.0.1 at a free port; false when it cannot.
  bool Start();
  // Releases stalled answers and stops; safe to call twice.
  void Stop();
  int Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  // Answers requests for exactly this path (any method) from the script.
  void SetScript(const std::string& path, const Script& script);
  // GET <prefix>/<relative path> serves the file under hostFolder. Names that
  // leave the folder are refused with 404.
  void ServeFolder(const std::string& prefix, const std::string& hostFolder);
  // Requests through the proxy must authenticate with this scheme and user.
  void RequireProxyAuth(ProxyAuth scheme, const std::string& user, const std::string& password);

  std::vector<RecordedRequest> Requests() const;
  // Requests for this path (absolute targets by their path).
  std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
  void ClearRequests();
  // Number of 407 answers given so far.
  int ProxyChallenges() const;
  // Body bytes a huge or dripping answer for this path got onto the connection.
  uint64_t BytesSent(const std::string& path) const;
  // Waits (bounded) until a request for this held path is being kept; false after the bound.
  bool WaitHeld(const std::string& path, uint32_t timeoutMs) const;
  // Lets the held requests for this path, and every later one, be answered.
  void Release(const std::string& path);

  struct Core;

 private:
  std::shared_ptr<Core> m_core;
};

// A bare listener on 127.0.0.1 whose every connection gets a status line and
// then header lines without end (until limit bytes or the client leaves).
class EndlessHeaderServer {
 public:
  EndlessHeaderServer();
  ~EndlessHeaderServer();
  bool Start(size_t limitBytes = 8 * 1024 * 1024);
  void Stop();
  int Port() const { return m_port; }
  size_t BytesSent() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
  int m_port = 0;
};

// One zlib stream of the data at best compression.
std::string Deflate(const std::string& data);
// Inflates one whole zlib stream; false when it is not one.
bool Inflate(const std::string& data, std::string& out);
std::string Base64Encode(const std::string& data);
bool Base64Decode(const std::string& text, std::string& out);

}  // namespace mgmtfix
