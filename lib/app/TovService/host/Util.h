#pragma once
// Small helpers of the service host.
namespace Util {

// Records the engine's signature size; a growth also records the change.
void UpdateRegistrySigSize(unsigned newSize);
// Starts the network filter driver's service; its result.
bool StartTovFwFlt();
// True when the network filter driver's service exists.
bool IsTovFwFltInstalled();

}  // namespace Util
