// MgmtServer: the management and fileset server stand-in as a program, for the
// demo and manual runs. It prints its base URL and serves until SIGINT or SIGTERM.
//
//   MgmtServer [--serve PREFIX=FOLDER]... [--script PATH=STATUS[,FILE[,deflate]]]...
//              [--port-file FILE] [--print-requests 1] [--request-log FILE]
// With --print-requests each request is printed as it is answered: "> METHOD PATH".
// With --request-log every request is appended to FILE as it comes, one line each:
// "METHOD PATH BODY" (the body inflated when it inflates).
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "MgmtServer.h"

namespace {

int Usage() {
  std::cerr << "usage: MgmtServer [--serve PREFIX=FOLDER]... [--script PATH=STATUS[,FILE[,deflate]]]... "
               "[--port-file FILE] [--print-requests 1] [--request-log FILE]\n";
  return 2;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  mgmtfix::Server server;
  std::string portFile;
  bool printRequests = false;
  std::string requestLog;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    const size_t eq = value.find('=');
    if (arg == "--port-file") {
      portFile = value;
    } else if (arg == "--print-requests") {
      printRequests = value == "1";
    } else if (arg == "--request-log") {
      requestLog = value;
    } else if (arg == "--serve" && eq != std::string::npos) {
      server.ServeFolder(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--script" && eq != std::string::npos) {
      std::stringstream fields(value.substr(eq + 1));
      std::string status, file, mode;
      std::getline(fields, status, ',');
      std::getline(fields, file, ',');
      std::getline(fields, mode, ',');
      mgmtfix::Script s;
      s.status = std::atoi(status.c_str());
      if (s.status < 100 || s.status > 599) return Usage();
      if (!file.empty() && !ReadFile(file, s.body)) {
        std::cerr << "MgmtServer: cannot read " << file << "\n";
        return 1;
      }
      s.deflate = mode == "deflate";
      server.SetScript(value.substr(0, eq), s);
    } else {
      return Usage();
    }
  }
  if (!server.Start()) {
    std::cerr << "MgmtServer: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << server.BaseUrl() << std::endl;
  if (!portFile.empty()) std::ofstream(portFile) << server.Port() << "\n";
  size_t seen = 0;
  const timespec tick{0, 200 * 1000 * 1000};
  for (;;) {
    if (printRequests || !requestLog.empty()) {
      const auto reqs = server.Requests();
      std::ofstream out;
      if (!requestLog.empty() && seen < reqs.size()) out.open(requestLog, std::ios::app);
      for (; seen < reqs.size(); ++seen) {
        const auto& r = reqs[seen];
        if (printRequests) std::cout << "> " << r.method << " " << r.path << std::endl;
        if (out.is_open()) out << r.method << " " << r.path << " " << (r.bodyInflates ? r.inflated : r.body) << "\n";
      }
    }
    if (sigtimedwait(&set, nullptr, &tick) > 0) break;
  }
  server.Stop();
  return 0;
}
