// The main of the test programs that touch the data and logs folders: each process keeps them in
// a temporary folder of its own, so that test processes can run side by side.
#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ost::test::TempDir state("ost-state");
  ost::set_state_root(state.path());
  return RUN_ALL_TESTS();
}
