/*
 * Gives Linux code the Windows way of reporting errors: a last-error code, a translation from
 * errno and the text for a code. These parts do not call each other, so a caller turns errno into
 * a code with FromErrno and has to pass it to SetLastError itself for GetLastError to return it.
 */
#include "platform/win/WinTypes.h"

#include <cerrno>
#include <cstdio>

namespace win {

// One value per thread, starting at 0, so a failure on one thread does not overwrite the code
// another is about to read.
static thread_local DWORD t_lastError = 0;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD e) { t_lastError = e; }

// Several errno values share one code, so the mapping cannot be turned back: EACCES, EPERM, EROFS
// and EISDIR all give ERROR_ACCESS_DENIED. Values without a case become ERROR_GEN_FAILURE.
DWORD FromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    // On Linux EAGAIN has this same value, so it is covered here and a case of its own would not
    // compile.
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;  // a running program's file
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EXDEV: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

// Known codes get their sentence plus CR LF, the ending that FormatMessage texts have as well.
// FromErrno can return codes with no entry, such as ERROR_DISK_FULL, and these get the generic
// hexadecimal text.
std::u16string SystemMessageText(DWORD code) {
  struct Entry {
    DWORD code;
    const char16_t* text;
  };
  static const Entry kTexts[] = {
      {ERROR_SUCCESS, u"The operation completed successfully."},
      {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
      {ERROR_ACCESS_DENIED, u"Access is denied."},
      {ERROR_INVALID_HANDLE, u"The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command."},
      {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process."},
      {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
      {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
      {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."},
      {ERROR_SERVICE_REQUEST_TIMEOUT, u"The service did not respond to the start or control request in a timely fashion."},
      {ERROR_SERVICE_ALREADY_RUNNING, u"An instance of the service is already running."},
      {ERROR_SERVICE_DISABLED,
       u"The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
      {ERROR_SERVICE_DOES_NOT_EXIST, u"The specified service does not exist as an installed service."},
      {ERROR_SERVICE_NOT_ACTIVE, u"The service has not been started."},
      {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, u"The service process could not connect to the service controller."},
      {ERROR_SERVICE_SPECIFIC_ERROR, u"The service has returned a service-specific error code."},
      {ERROR_SERVICE_MARKED_FOR_DELETE, u"The specified service has been marked for deletion."},
      {ERROR_SERVICE_EXISTS, u"The specified service already exists."},
      {ERROR_NOT_SUPPORTED, u"The request is not supported."},
  };
  for (const auto& e : kTexts)
    if (e.code == code) return std::u16string(e.text) + u"\r\n";
  // With eight hex digits the longest result is 29 characters plus the terminator, so it fits.
  char buf[48];
  std::snprintf(buf, sizeof buf, "Unknown error (0x%X).\r\n", static_cast<unsigned>(code));
  std::u16string r;
  for (const char* p = buf; *p; ++p) r.push_back(static_cast<char16_t>(*p));
  return r;
}

}  // namespace win
