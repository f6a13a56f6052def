// The similar-search commands are declared asynchronous, none on the dispatch thread.
#include <gtest/gtest.h>

#include "core/command_table.hpp"
#include "main/startup.hpp"

namespace lumora::test {
namespace {

TEST(CommandTable, SimilarCommandsWithTheirKinds) {
  const auto& table = command_table();
  const struct {
    const char* name;
    CommandKind kind;
    std::optional<TaskPool> pool;
  } cases[] = {
      {"get_phash", CommandKind::blocking, std::nullopt},                 // hashing blocks: the blocking pool
      {"find_similar_images", CommandKind::async, TaskPool::wait},        // waits on its own arena
      {"cancel_similar_images", CommandKind::async, TaskPool::shared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.kind_of(c.name), c.kind);
    EXPECT_EQ(table.task_pool_of(c.name), c.pool);
  }
}

}  // namespace
}  // namespace lumora::test
