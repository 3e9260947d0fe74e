#pragma once
// Hardware facts a virtual machine gives itself away by: the firmware's (SMBIOS/DMI)
// maker and product names, the disk drives' model names (what the device manager
// shows as their friendly names) and the hypervisor's CPUID vendor text. Read from
// /sys and the CPUID hypervisor leaf, never by running a hypervisor's backdoor
// instruction. Each can be set in the platform settings, and tests always do:
//   dmi.sys_vendor=...  dmi.product_name=...   (any file of /sys/class/dmi/id)
//   disk.models=model[,model...]               ("" for none)
//   cpu.hypervisor=vendor                      ("" for a physical processor)
#include <string>
#include <vector>

namespace sysfacts {

// One DMI identity field ("sys_vendor", "product_name", ...); "" when unknown.
std::string DmiField(const std::string& name);
// The model names of the disk drives.
std::vector<std::string> DiskModels();
// The 12-character hypervisor vendor of CPUID leaf 0x40000000 ("VMwareVMware",
// "Microsoft Hv", "VBoxVBoxVBox" ...), "" when the processor reports none.
std::string HypervisorVendor();

}  // namespace sysfacts
