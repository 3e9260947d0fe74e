#pragma once
// The schedule scan pipe's messages ("tov_proc_schedule_scan"): the agent's login
// with its user name, and the service's request to run one schedule in the agent's
// window. Sizes are checked against the header.
#include <cstdint>
#include <vector>

#include "platform/text/Text.h"

constexpr const char16_t* kScheduleScanPipeName = u"\\\\.\\pipe\\tov_proc_schedule_scan";

// Agent to service: the user name, zero-terminated, after the header.
constexpr int32_t DEF_PMID_SCHEDULE_USER_NAME = 0x10000000;
// Service to agent (12 bytes): the record number of the schedule to run.
constexpr int32_t DEF_PMID_SCHEDULE_RUN = 1;

namespace schedule_msg {

std::vector<uint8_t> EncodeUserName(const CString& user);
// The name ends at its zero or at the end of the message, never beyond.
bool DecodeUserName(const uint8_t* data, size_t size, CString& user);

std::vector<uint8_t> EncodeRun(int32_t number);
bool DecodeRun(const uint8_t* data, size_t size, int32_t& number);

}  // namespace schedule_msg
