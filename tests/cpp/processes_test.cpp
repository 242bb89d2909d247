#include "processes.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "nvml_wrapper.h"
#include "simulator_fixture.h"

namespace quorvel::testing {
namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// A scratch folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/quorvel-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_value_ = old != nullptr;
    saved_ = had_value_ ? old : "";
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_value_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_value_ = false;
  std::string saved_;
};

std::string path_with_first(const std::string& folder) {
  const char* path = std::getenv("PATH");
  return folder + ":" + (path != nullptr ? path : "");
}

// A `ps` of the test's own: logs its arguments, then runs `body` (shell).
class FakePs {
 public:
  explicit FakePs(const std::string& body) : path_("PATH", path_with_first(dir_.path())) {
    const std::string script = dir_.path() + "/ps";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << log_path() << "'\n" << body << "\n";
    chmod(script.c_str(), 0755);
  }
  std::string log_path() const { return dir_.path() + "/calls.log"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream log(log_path());
    for (std::string line; std::getline(log, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// A real child process, killed and reaped at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& arg : argv) {
      args.push_back(arg.data());
    }
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
};

// `ps` may not have the child's final command line until it has exec'd.
std::string command_once_started(std::uint32_t pid, const std::string& program) {
  std::string command;
  for (int attempt = 0; attempt < 100; ++attempt) {
    command = get_process_command(pid);
    if (command.rfind(program, 0) == 0) {
      break;
    }
    usleep(10000);
  }
  return command;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "/proc/self/fd: " << std::strerror(errno);
    return 0;
  }
  while (readdir(dir) != nullptr) {
    ++count;
  }
  closedir(dir);
  return count;
}

nlohmann::json process(std::uint32_t pid, std::uint64_t used_memory) {
  return {{"pid", pid}, {"used_memory", used_memory}};
}

// --- Reading the lists --------------------------------------------------------------

class ProcessListTest : public SimulatorTest {
 protected:
  // One GPU of 1000 bytes, the given lists. They are set through the control
  // interface, which takes figures above the total as a faulty driver might give them.
  static void use_lists(const nlohmann::json& compute, const nlohmann::json& graphics) {
    nlohmann::json scenario = test_scenario(1);
    scenario["gpus"][0]["memory"] = {{"total", 1000}, {"free", 400}, {"used", 600}};
    use_scenario(scenario);
    set_list(SIMNVML_COMPUTE_LIST, compute);
    set_list(SIMNVML_GRAPHICS_LIST, graphics);
  }
  static void set_list(int list, const nlohmann::json& processes) {
    std::vector<unsigned int> pids;
    std::vector<unsigned long long> memory;
    for (const nlohmann::json& process : processes) {
      pids.push_back(process["pid"].get<unsigned int>());
      memory.push_back(process["used_memory"].get<unsigned long long>());
    }
    ASSERT_EQ(simnvml_set_processes(0, list, pids.data(), memory.data(),
                                    static_cast<unsigned int>(pids.size())),
              0);
  }
  FakePs ps_{R"(printf 'cmd of %s\n' "$2")"};
};

void expect_entry(const ProcessEntry& entry, std::uint32_t pid, std::uint64_t memory) {
  EXPECT_EQ(entry.pid, pid);
  EXPECT_EQ(entry.used_memory, memory) << "pid " << pid;
  EXPECT_EQ(entry.command, "cmd of " + std::to_string(pid) + "\n");
}

TEST_F(ProcessListTest, KeepsNvmlOrderBoundsMemoryAndLooksUpEachEntry) {
  use_lists({process(30, 999), process(10, 1000), process(20, 1001)},
            {process(40, NVML_VALUE_NOT_AVAILABLE), process(30, 0)});
  NvmlWrapper sampler(0);
  const DeviceSnapshot& gpu = sampler.devices().at(0);
  ASSERT_EQ(gpu.compute_procs.size(), 3U);
  expect_entry(gpu.compute_procs[0], 30, 999);
  expect_entry(gpu.compute_procs[1], 10, 1000);  // equal to the total: kept
  expect_entry(gpu.compute_procs[2], 20, kAllOnes);
  ASSERT_EQ(gpu.graphics_procs.size(), 2U);
  expect_entry(gpu.graphics_procs[0], 40, kAllOnes);
  expect_entry(gpu.graphics_procs[1], 30, 0);
  // One `ps` per entry, pid 30 once for each list, with exactly this command.
  EXPECT_EQ(ps_.calls(), (std::vector<std::string>{
                             "-fp 30 -o command=", "-fp 10 -o command=", "-fp 20 -o command=",
                             "-fp 40 -o command=", "-fp 30 -o command="}));
}

TEST_F(ProcessListTest, GpuWithoutProcessesStartsNoPs) {
  use_lists(nlohmann::json::array(), nlohmann::json::array());
  NvmlWrapper sampler(0);
  EXPECT_TRUE(sampler.devices().at(0).compute_procs.empty());
  EXPECT_TRUE(sampler.devices().at(0).graphics_procs.empty());
  EXPECT_TRUE(ps_.calls().empty());
  // A list without processes costs one NVML call.
  EXPECT_EQ(simnvml_call_count("nvmlDeviceGetComputeRunningProcesses_v3"), 1U);
}

TEST_F(ProcessListTest, FirstCallErrorGivesAnEmptyListSilently) {
  use_lists(nlohmann::json::array({process(10, 1)}), nlohmann::json::array({process(20, 2)}));
  for (const int status : std::initializer_list<int>{
           NVML_ERROR_NOT_SUPPORTED, NVML_ERROR_NO_PERMISSION, NVML_ERROR_GPU_IS_LOST}) {
    simnvml_clear_faults();
    fail("nvmlDeviceGetComputeRunningProcesses_v3", status, -1, -1, 1);
    NvmlWrapper sampler(0);
    EXPECT_TRUE(sampler.devices().at(0).compute_procs.empty()) << status;
    EXPECT_EQ(sampler.devices().at(0).graphics_procs.size(), 1U) << status;
  }
}

TEST_F(ProcessListTest, OffersTwiceTheNeededCountPlusFive) {
  for (const unsigned int needed : {1U, 3U, 10U}) {
    nlohmann::json list = nlohmann::json::array();
    for (unsigned int i = 0; i < needed; ++i) {
      list.push_back(process(100 + i, i));
    }
    use_lists(list, nlohmann::json::array());
    NvmlWrapper sampler(0);
    EXPECT_EQ(simnvml_last_count_argument("nvmlDeviceGetComputeRunningProcesses_v3"),
              needed * 2 + 5);
    EXPECT_EQ(sampler.devices().at(0).compute_procs.size(), needed);
  }
}

// A library that claims to have written more than it was offered: only the
// offered capacity is read, never past the array.
TEST_F(ProcessListTest, ReadsNoMoreThanTheCapacityOffered) {
  use_lists({process(10, 1), process(11, 2)}, nlohmann::json::array());
  constexpr unsigned int kCapacity = 2 * 2 + 5;
  ASSERT_EQ(simnvml_override_process_count("nvmlDeviceGetComputeRunningProcesses_v3", 2,
                                           kCapacity + 1000),
            0);
  NvmlWrapper sampler(0);
  const std::vector<ProcessEntry>& entries = sampler.devices().at(0).compute_procs;
  ASSERT_EQ(entries.size(), kCapacity);
  expect_entry(entries[0], 10, 1);
  expect_entry(entries[1], 11, 2);
  // The rest of the array is what the core offered: zeroed records.
  EXPECT_EQ(entries[2].pid, 0U);
}

// A sizing count whose double would wrap in 32 bits: the capacity saturates, so
// either the whole range is offered or the allocation is refused; never a wrapped,
// small capacity.
TEST_F(ProcessListTest, CapacitySaturatesInsteadOfWrapping) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "asks for a 96 GiB array, which the sanitizer's allocator would reserve";
#endif
  use_lists(nlohmann::json::array({process(10, 1)}), nlohmann::json::array());
  constexpr unsigned int kWrapping = 0x7FFFFFFEU;  // 2 * count + 5 = 2^32 + 1
  ASSERT_EQ(simnvml_override_process_count("nvmlDeviceGetComputeRunningProcesses_v3", kWrapping, 1),
            0);
  try {
    NvmlWrapper sampler(0);
    EXPECT_EQ(simnvml_last_count_argument("nvmlDeviceGetComputeRunningProcesses_v3"),
              std::numeric_limits<unsigned int>::max());
  } catch (const std::bad_alloc&) {
    // The sizing call was the last: no second call with a wrapped capacity.
    EXPECT_EQ(simnvml_last_count_argument("nvmlDeviceGetComputeRunningProcesses_v3"), 0U);
    EXPECT_EQ(simnvml_call_count("nvmlDeviceGetComputeRunningProcesses_v3"), 1U);
  }
}

// --- The command line ------------------------------------------------------------------

struct PsOutputCase {
  const char* name;
  const char* body;  // what the fake `ps` does after logging
  std::string expected;
};

void PrintTo(const PsOutputCase& c, std::ostream* os) { *os << c.name; }

class PsOutput : public ::testing::TestWithParam<PsOutputCase> {};

TEST_P(PsOutput, IsReadAsOneLineOf119BytesAtMost) {
  const PsOutputCase& c = GetParam();
  FakePs ps(c.body);
  EXPECT_EQ(get_process_command(4242), c.expected);
  EXPECT_EQ(ps.calls(), std::vector<std::string>{"-fp 4242 -o command="});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PsOutput,
    ::testing::Values(
        PsOutputCase{"several_lines", "printf 'first line\\nsecond line\\n'", "first line\n"},
        PsOutputCase{"no_output", "exit 1", "Unknown"},
        PsOutputCase{"no_newline", "printf 'abc'", "abc"},
        PsOutputCase{"long_line", "printf '%0200d\\n' 0", std::string(119, '0')},
        PsOutputCase{"newline_fits", "printf '%0118d\\n' 0", std::string(118, '0') + "\n"},
        PsOutputCase{"newline_cut", "printf '%0119d\\n' 0", std::string(119, '0')},
        PsOutputCase{"raw_bytes", "printf '\\377\\376 x\\n'", "\xff\xfe x\n"},
        PsOutputCase{"nul_inside", "printf 'ab\\000cd\\n'", "ab"}));

TEST(ProcessCommand, RealPsGivesTheCommandLineOfALiveProcess) {
  Child child({"sleep", "1000"});
  EXPECT_EQ(command_once_started(child.pid(), "sleep"), "sleep 1000\n");
}

TEST(ProcessCommand, RealPsCutsALongCommandLineTo119Bytes) {
  const ScopedEnv wide("COLUMNS", "4096");  // `ps` cuts at the terminal's width otherwise
  std::vector<std::string> argv{"sleep", "1000"};
  for (int i = 0; i < 100; ++i) {
    argv.emplace_back("0");
  }
  std::string full = "sleep 1000";
  for (int i = 0; i < 100; ++i) {
    full += " 0";
  }
  Child child(argv);
  EXPECT_EQ(command_once_started(child.pid(), "sleep"), full.substr(0, 119));
}

TEST(ProcessCommand, ExitedProcessIsUnknown) {
  Child child({"true"});
  const std::uint32_t pid = child.pid();
  child.stop();
  EXPECT_EQ(get_process_command(pid), "Unknown");
}

TEST(ProcessCommand, NoPsOnThePathIsUnknown) {
  TempDir empty;
  ScopedEnv only_empty("PATH", empty.path());
  EXPECT_EQ(get_process_command(static_cast<std::uint32_t>(getpid())), "Unknown");
}

TEST(ProcessCommand, LeavesNoDescriptorOrChildBehind) {
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(get_process_command(static_cast<std::uint32_t>(getpid())), "Unknown");
    EXPECT_EQ(get_process_command(std::numeric_limits<std::uint32_t>::max()), "Unknown");
  }
  EXPECT_EQ(open_descriptors(), before);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quorvel::testing
