#include "processes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quorvel {

namespace {
constexpr std::uint64_t kUnusableMemory = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxCapacity = std::numeric_limits<unsigned int>::max();
constexpr std::size_t kLineBuffer = 120;

// How many bytes a UTF-8 sequence announces in its lead byte; 0 for a byte that
// leads nothing (ASCII, a continuation byte, or one that is never valid).
std::size_t announced_length(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) {
    return 2;
  }
  if (byte >= 0xE0 && byte <= 0xEF) {
    return 3;
  }
  if (byte >= 0xF0 && byte <= 0xF4) {
    return 4;
  }
  return 0;
}

// A line that filled the buffer may end inside a character. Drops that incomplete
// last sequence (at most 3 bytes) so the cut alone never makes valid text invalid;
// bytes that were invalid before the cut stay as `ps` printed them.
void drop_cut_character(std::string& line) {
  const std::size_t size = line.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(line[size - back]);
    if ((byte & 0xC0U) != 0x80U) {  // not a continuation byte: the sequence starts here
      if (announced_length(byte) > back) {
        line.resize(size - back);
      }
      return;
    }
  }
}

// The first line `ps` writes, through its '\n', at most kLineBuffer - 1 bytes and
// up to a NUL, as fgets reads it. Unlike fgets it goes on after a signal handler
// interrupts the read: Python installs its handlers without SA_RESTART.
std::string read_first_line(int descriptor) {
  char buffer[kLineBuffer - 1];
  std::size_t filled = 0;
  while (filled < sizeof buffer) {
    const ssize_t got = read(descriptor, buffer + filled, sizeof buffer - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    const auto* newline =
        static_cast<const char*>(std::memchr(buffer + filled, '\n', static_cast<std::size_t>(got)));
    filled += static_cast<std::size_t>(got);
    if (newline != nullptr) {
      filled = static_cast<std::size_t>(newline - buffer) + 1;
      break;
    }
  }
  return {buffer, strnlen(buffer, filled)};
}
}  // namespace

std::vector<ProcessEntry> read_process_list(nvmlDevice_t device, ProcessListQuery query,
                                            const char* context, std::uint64_t total_memory) {
  std::vector<ProcessEntry> entries;
  unsigned int count = 0;
  // The sizing call: success means no process, and any error leaves the list empty.
  if (query(device, &count, nullptr) != NVML_ERROR_INSUFFICIENT_SIZE) {
    return entries;
  }
  // Room for processes that start between the two calls. A count this large is
  // nonsense, but it must not wrap into a small capacity: it saturates instead.
  const unsigned int capacity = static_cast<unsigned int>(
      std::min<std::uint64_t>(std::uint64_t{count} * 2U + 5U, kMaxCapacity));
  std::vector<nvmlProcessInfo_t> infos(capacity);
  count = capacity;
  check_nvml_status(query(device, &count, infos.data()), context, false);

  // The array holds `capacity` elements, whatever count the library claims to have written.
  const unsigned int written = std::min(count, capacity);
  entries.reserve(written);
  for (unsigned int i = 0; i < written; ++i) {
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
  std::string line = read_first_line(fileno(stream));
  // pclose itself waits again when a signal interrupts its wait for `ps`.
  pclose(stream);
  if (line.empty()) {
    return "Unknown";
  }
  if (line.size() == kLineBuffer - 1 && line.back() != '\n') {
    drop_cut_character(line);
  }
  return line;
}

}  // namespace quorvel
