// Our NVML declarations against NVIDIA's own header: every record, field, constant
// and function signature must agree, or the same binary would misread the driver.
#include <gtest/gtest.h>

#include "nvml_facts.h"

TEST(NvmlAbi, OurDeclarationsMatchNvidiasHeader) {
  const nvml_abi::Facts ours = nvml_abi::our_facts();
  const nvml_abi::Facts theirs = nvml_abi::nvidias_facts();
  ASSERT_GT(ours.size(), 150U);
  for (const auto& [fact, value] : ours) {
    EXPECT_EQ(value, theirs.at(fact)) << fact;
  }
}
