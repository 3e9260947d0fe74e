#pragma once
// Boot-time maintenance: runs once at every start of the service and repairs and
// tidies the installation. Best effort throughout; it has no result.
void BootFunc();

// Its two quarantine steps, on the quarantine folder.
void BootQuarantine();
void CheckQuarantineFiles();

