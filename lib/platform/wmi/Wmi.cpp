/*
 * Answers "SELECT * FROM class" queries from a table of provider functions keyed by namespace and
 * class. RegisterClass fills the table, ExecQuery finds the provider and returns the objects it
 * builds, and callers read those with Object::Get. The table is shared by all threads and guarded
 * by g_lock, which Registry does not take itself, so its callers must hold it.
 */
#include "platform/wmi/Wmi.h"

#include <mutex>

#include "platform/process/Process.h"

namespace wmi {
namespace {

struct Entry {
  std::u16string ns, cls;
  Provider provider;
};

std::vector<Object> Win32Process() {
  std::vector<Object> r;
  for (const auto& e : proc::Snapshot()) {
    Object o;
    o.Put(u"ProcessId", Variant::I4(static_cast<int32_t>(e.pid)));
    const std::u16string image = proc::ImagePathOf(e.pid);
    // The property is put in either case, so Get finds it and yields VT_NULL instead of
    // WBEM_E_NOT_FOUND.
    o.Put(u"ExecutablePath", image.empty() ? Variant::Null() : Variant::Bstr(image));
    o.Put(u"Name", Variant::Bstr(e.exeFile));
    o.Put(u"ParentProcessId", Variant::I4(static_cast<int32_t>(e.parentPid)));
    r.push_back(std::move(o));
  }
  return r;
}

std::mutex g_lock;
std::vector<Entry>& Registry() {
  // Never destroyed: a detached thread may query during exit().
  static auto* r = new std::vector<Entry>{{u"ROOT\\CIMV2", u"Win32_Process", Win32Process}};
  return *r;
}

std::u16string NormNs(WStr ns) {
  std::u16string s(ns);
  if (text::StartsWithNoCase(s, u"\\\\.\\")) s.erase(0, 4);
  return s;
}

// "SELECT * FROM name" -> name; "" when the query has another form.
std::u16string ClassOfQuery(WStr q) {
  std::vector<std::u16string> words;
  std::u16string cur;
  for (char16_t c : q) {
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  // There must be exactly four blank-separated words, so a WHERE clause or "SELECT *FROM
  // Win32_Process" gives the empty result.
  if (words.size() != 4 || !text::EqualsNoCase(words[0], u"SELECT") || words[1] != u"*" ||
      !text::EqualsNoCase(words[2], u"FROM"))
    return {};
  return words[3];
}

}  // namespace

void Object::Put(WStr name, Variant v) {
  for (auto& [n, val] : m_props)
    if (text::EqualsNoCase(n, name)) {
      val = std::move(v);
      return;
    }
  m_props.emplace_back(std::u16string(name), std::move(v));
}

HRESULT Object::Get(WStr name, Variant& out) const {
  for (const auto& [n, val] : m_props)
    if (text::EqualsNoCase(n, name)) {
      out = val;
      return WBEM_S_NO_ERROR;
    }
  return WBEM_E_NOT_FOUND;
}

// A second registration under the same names replaces the provider, the built-in Win32_Process
// included.
void RegisterClass(WStr ns, WStr className, Provider provider) {
  std::lock_guard<std::mutex> g(g_lock);
  for (auto& e : Registry())
    if (text::EqualsNoCase(e.ns, NormNs(ns)) && text::EqualsNoCase(e.cls, className)) {
      e.provider = std::move(provider);
      return;
    }
  Registry().push_back({NormNs(ns), std::u16string(className), std::move(provider)});
}

HRESULT ExecQuery(WStr ns, WStr language, WStr query, std::vector<Object>& out) {
  out.clear();
  if (!text::EqualsNoCase(language, u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
  const std::u16string cls = ClassOfQuery(query);
  if (cls.empty()) return WBEM_E_INVALID_QUERY;
  Provider p;
  bool nsKnown = false;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& e : Registry()) {
      if (!text::EqualsNoCase(e.ns, NormNs(ns))) continue;
      nsKnown = true;
      if (text::EqualsNoCase(e.cls, cls)) p = e.provider;
    }
  }
  if (!nsKnown) return WBEM_E_INVALID_NAMESPACE;
  if (!p) return WBEM_E_INVALID_CLASS;
  // Runs on a copy with g_lock released, so a slow provider holds up no other query and may itself
  // call RegisterClass or ExecQuery, which would otherwise deadlock on the non-recursive mutex.
  out = p();
  return WBEM_S_NO_ERROR;
}

}  // namespace wmi
