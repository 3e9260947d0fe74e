/*
 * Makes a name absolute, then reads the attributes through the stored result, so m_path must stay
 * declared before m_attributes.
 */
#include "common/Path.h"

#include "platform/fs/FileSystem.h"

CPath::CPath(WStr path) : m_path(GetFullPath(path)), m_attributes(wfs::GetAttributes(m_path)) {}

CPathString CPath::GetFullPath(WStr name) {
  CString full = wfs::FullPath(name);
  return CPathString(full.empty() ? CString(name) : std::move(full));
}
