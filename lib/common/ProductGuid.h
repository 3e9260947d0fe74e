#pragma once
// The product's GUID: its uninstall entry's key name under
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall" and its instanceGuid in the
// Security Center. A product setting shared by both services.
constexpr const char16_t* kProductGuid = u"{B41C7E09-2D63-4A8F-B5E1-90C2F7D3A645}";
