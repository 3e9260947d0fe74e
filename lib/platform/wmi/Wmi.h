#pragma once
// A small WMI for the classes the services read: ExecQuery of "SELECT * FROM <class>"
// in a namespace, objects whose properties are typed values (VARIANT-like). Providers
// register their class; Win32_Process of "ROOT\CIMV2" is built in (ProcessId as VT_I4,
// ExecutablePath as VT_BSTR, or VT_NULL where the image cannot be read, Name as VT_BSTR).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace wmi {

constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_NULL = 1;
constexpr uint16_t VT_I4 = 3;
constexpr uint16_t VT_BSTR = 8;
constexpr uint16_t VT_BOOL = 11;
constexpr uint16_t VT_UI4 = 19;
constexpr uint16_t VT_I8 = 20;
constexpr uint16_t VT_UI8 = 21;

constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);

struct Variant {
  uint16_t vt = VT_EMPTY;
  int64_t num = 0;
  std::u16string str;
  static Variant I4(int32_t v) { return Variant{VT_I4, v, {}}; }
  static Variant Bstr(std::u16string s) { return Variant{VT_BSTR, 0, std::move(s)}; }
  static Variant Null() { return Variant{VT_NULL, 0, {}}; }
};

// IWbemClassObject: named properties.
class Object {
 public:
  void Put(WStr name, Variant v);
  // Get: WBEM_E_NOT_FOUND for a property the class does not have.
  HRESULT Get(WStr name, Variant& out) const;

 private:
  std::vector<std::pair<std::u16string, Variant>> m_props;
};

using Provider = std::function<std::vector<Object>()>;
// Makes a class available in a namespace (names compare without regard to case).
void RegisterClass(WStr ns, WStr className, Provider provider);

// IWbemServices::ExecQuery with the query language "WQL". Only "SELECT * FROM <class>"
// (any case, optional blanks) is understood.
HRESULT ExecQuery(WStr ns, WStr language, WStr query, std::vector<Object>& out);

}  // namespace wmi
