#pragma once
// The option-change manager: serves the option-change pipe and applies the
// settings the update service pushes. Until the pipe is served here, it only
// holds its two manager links.
class COnAccessMgr;
class CFwMgr;

class COptionChangeMgr {
 public:
  COptionChangeMgr() = default;
  void SetManagers(COnAccessMgr* onAccess, CFwMgr* fw) {
    m_pOnAccessMgr = onAccess;
    m_pFwMgr = fw;
  }
  bool Initialize() { return true; }
  // The shut-down sequence's part: stops the pipe server.
  void Uninitialize() {}

 private:
  COnAccessMgr* m_pOnAccessMgr = nullptr;  // null: option messages are ignored
  CFwMgr* m_pFwMgr = nullptr;
};
