#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "config/Config.h"

namespace vz {
namespace {

using testing::ConfigTree;

TEST(ConfigTest, LoadsMainAndRootFile) {
  ConfigTree tree;
  tree.writeConfig("portNo=4711\nsimulation = on\n");
  tree.writeRoot("user=vynserve\ngroup vynserve\n");
  auto config = tree.make();
  config->load("");
  EXPECT_EQ(config->getActiveInt("portNo"), 4711);
  EXPECT_TRUE(config->getActiveBoolean("simulation"));
  EXPECT_EQ(config->uid(), 1234);
  EXPECT_EQ(config->gid(), 1235);
  EXPECT_EQ(config->errorSeverity(), 0) << config->errorText().bytes();
}

}  // namespace
}  // namespace vz
