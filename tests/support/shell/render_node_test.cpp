/*
 * Takes one folder through four states, absent, empty, with card0 alone, then with renderD128
 * added, and expects has_render_node to be true only in the last, so the steps must keep their
 * order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/shell/shell.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RenderNode, OnlyARenderNodeCountsAsAGpu) {
  qv_test::TempDir tmp;
  const fs::path dri = tmp.path() / "dri";
  EXPECT_FALSE(shell::has_render_node(dri.string())) << "no folder";
  fs::create_directories(dri);
  EXPECT_FALSE(shell::has_render_node(dri.string())) << "empty";
  std::ofstream(dri / "card0") << "";
  EXPECT_FALSE(shell::has_render_node(dri.string())) << "a card without a render node";
  std::ofstream(dri / "renderD128") << "";
  EXPECT_TRUE(shell::has_render_node(dri.string()));
}

}  // namespace
