#include "processes.h"

#include <cstdio>
#include <limits>

namespace quorvel {

namespace {
constexpr std::uint64_t kUnusableMemory = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::vector<ProcessEntry> read_process_list(nvmlDevice_t device, ProcessListQuery query,
                                            const char* context, std::uint64_t total_memory) {
  std::vector<ProcessEntry> entries;
  unsigned int count = 0;
  // The sizing call: success means no process, and any error leaves the list empty.
  if (query(device, &count, nullptr) != NVML_ERROR_INSUFFICIENT_SIZE) {
    return entries;
  }
  // Room for processes that start between the two calls (unsigned 32-bit arithmetic).
  const unsigned int capacity = count * 2U + 5U;
  std::vector<nvmlProcessInfo_t> infos(capacity);
  count = capacity;
  check_nvml_status(query(device, &count, infos.data()), context, false);

  entries.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    const nvmlProcessInfo_t& info = infos[i];
    const std::uint64_t memory =
        info.usedGpuMemory > total_memory ? kUnusableMemory : info.usedGpuMemory;
    entries.push_back(ProcessEntry{get_process_command(info.pid), info.pid, memory});
  }
  return entries;
}

std::string get_process_command(std::uint32_t pid) {
  // The pid is written as an unsigned decimal, so nothing from outside reaches the shell.
  const std::string command = "ps -fp " + std::to_string(pid) + " -o command=";
  // NOLINTNEXTLINE(cert-env33-c): running `ps` through the shell is the job.
  FILE* stream = popen(command.c_str(), "r");
  if (stream == nullptr) {
    return "Unknown";
  }
  char line[120];
  const bool got_line = std::fgets(line, sizeof line, stream) != nullptr;
  pclose(stream);
  return got_line ? std::string(line) : std::string("Unknown");
}

}  // namespace quorvel
