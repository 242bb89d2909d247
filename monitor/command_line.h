// A process's command line from /proc, without a shell or a child process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::monitor {

// The whole of /proc/<pid>/cmdline with the NULs between arguments as spaces
// (the trailing one dropped), as the raw bytes the process holds; empty for a
// process without arguments (a kernel thread, a zombie). Empty optional when
// /proc shows no such process: it ended, or lives in another PID namespace.
std::optional<std::string> read_command_line(std::uint32_t pid);

}  // namespace quorvel::monitor
