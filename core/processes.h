// The processes NVML reports on a GPU, each named by the command line `ps` prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nvml_interface.h"

namespace quorvel {

struct ProcessEntry {
  std::string command;  // first line of `ps` output as read, or "Unknown"
  std::uint32_t pid = 0;
  std::uint64_t used_memory = 0;  // bytes; all ones when NVML's figure is unusable
};

// One of NVML's two running-process queries (compute or graphics).
using ProcessListQuery = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*, nvmlProcessInfo_t*);

// Reads one process list of `device`. A first call that does not ask for more room
// yields an empty list; a failing second call raises "<context>: <NVML's text>".
// Memory figures above `total_memory` are stored as all ones.
std::vector<ProcessEntry> read_process_list(nvmlDevice_t device, ProcessListQuery query,
                                            const char* context, std::uint64_t total_memory);

// The command line of `pid` as the first line of `ps -fp <pid> -o command=`, cut
// to 119 bytes, less a UTF-8 character that the cut left incomplete; "Unknown"
// when nothing could be read. Never throws.
std::string get_process_command(std::uint32_t pid);

}  // namespace quorvel
