// reg_writer <machine root> <tag> <other tag> <count>
// Writes <count> values "<tag><i>" and subkeys "<tag>\<i>" under HKLM\SOFTWARE\Hammer,
// marks "<tag>Done", waits for "<other>Done" and checks that every value of the
// other writer is visible. Exit code 0 when all is seen, else the number missing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/registry/Registry.h"

using namespace win;

int main(int argc, char** argv) {
  if (argc != 5) return 100;
  ::setenv("TOV_MACHINE_ROOT", argv[1], 1);
  const std::u16string tag = text::FromUtf8(argv[2]);
  const std::u16string other = text::FromUtf8(argv[3]);
  const int count = std::atoi(argv[4]);

  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Hammer", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                     nullptr) != ERROR_SUCCESS)
    return 101;
  // With tag "A" and i = 3 this stores 3 in the value "A3" and creates the nested subkey "A\3".
  for (int i = 0; i < count; ++i) {
    const std::u16string name = tag + text::FromUtf8(std::to_string(i));
    const DWORD v = static_cast<DWORD>(i);
    if (RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS)
      return 102;
    HKEY sub = nullptr;
    const std::u16string subName = tag + u"\\" + text::FromUtf8(std::to_string(i));
    if (RegCreateKeyEx(key, subName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) != ERROR_SUCCESS)
      return 103;
    RegCloseKey(sub);
  }
  // Written only after the loop above has stored everything, so a peer that finds this mark can
  // expect all the values to be there.
  const DWORD one = 1;
  const std::u16string done = tag + u"Done";
  if (RegSetValueEx(key, done.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4) != ERROR_SUCCESS)
    return 104;

  const std::u16string otherDone = other + u"Done";
  // Counts only the time slept, in steps of 20 ms; the query comes before the limit check, and the
  // wait ends with 105 once the count reaches 60020.
  for (int waited = 0;; waited += 20) {
    DWORD size = 4, v = 0;
    if (RegQueryValueEx(key, otherDone.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) ==
        ERROR_SUCCESS)
      break;
    if (waited > 60000) return 105;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int missing = 0;
  // A value counts as missing when it can't be read or when it holds something other than its own
  // index.
  for (int i = 0; i < count; ++i) {
    const std::u16string name = other + text::FromUtf8(std::to_string(i));
    DWORD size = 4, v = 0xFFFFFFFF;
    if (RegQueryValueEx(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        v != static_cast<DWORD>(i))
      ++missing;
  }
  RegCloseKey(key);
  // Capped at 99 so that a count can't be mistaken for the failure codes 100 to 105, nor wrap in
  // the 8-bit exit status, where 256 would read as 0.
  return missing > 99 ? 99 : missing;
}
