#pragma once
// Hardware facts a virtual machine gives itself away by: the firmware's (SMBIOS/DMI)
// maker and product names, the disk drives' model names (what the device manager
// shows as their friendly names) and the hypervisor's CPUID vendor text. Read from
// /sys and the CPUID hypervisor leaf, never by running a hypervisor's backdoor
// instruction. Each can be set in the platform settings, and tests always do:
//   dmi.sys_vendor=...  dmi.product_name=...   (any file of /sys/class/dmi/id)
//   disk.models=model[,model...]               ("" for none)
//   cpu.hypervisor=vendor                      ("" for a physical processor)
// The machine identifier's sources, settable the same way:
//   cpu.processorid=text                       ("" for none)
//   disk.identify=<1024 hex digits>            (IDENTIFY DEVICE data; "" when it fails)
//   disk.signature=text                        ("" for none)
#include <cstdint>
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

// The processor id as WMI reports it: CPUID leaf 1, "%08X%08X" of EDX then EAX.
std::string ProcessorId();
// The 512 bytes of ATA IDENTIFY DEVICE of the first fixed disk (SG_IO, ATA
// PASS-THROUGH(16)); false when the disk cannot be opened or does not answer.
bool IdentifyDevice(std::vector<uint8_t>& out);
// The first fixed disk's MBR signature as decimal text; "" for a GPT disk, a disk
// without an MBR, or one that cannot be read.
std::string DiskSignature();

}  // namespace sysfacts
