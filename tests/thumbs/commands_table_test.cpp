// Every thumbnail command is declared with the kind the page expects.
#include <gtest/gtest.h>

#include "core/command_table.hpp"
#include "main/startup.hpp"

namespace lumora::test {
namespace {

// Looks up each listed name in the table from command_table() and compares its declared kind with
// the expected one, seven async rows first and then thirteen sync rows.
TEST(CommandTable, ThumbnailCommandsWithTheirKinds) {
  const auto& table = command_table();
  // Only names listed here are checked, so a new thumbnail command needs its own row, and a
  // command that changes kind needs its row changed with it.
  const struct {
    const char* name;
    CommandKind kind;
  } cases[] = {
      {"get_thumbnail_binary", CommandKind::async},
      {"get_thumbnail_binary_disk_cache_only", CommandKind::async},
      {"get_thumbnail", CommandKind::async},
      {"generate_immediate_thumbnail", CommandKind::async},
      {"request_thumbnails_urgent", CommandKind::async},
      {"generate_all_thumbnails", CommandKind::async},
      {"resume_timeline_backfill", CommandKind::async},
      {"peek_thumbnail_cache", CommandKind::sync},
      {"thumb_identity_key", CommandKind::sync},
      {"clear_thumb_cache_for", CommandKind::sync},
      {"rebuild_thumbnails", CommandKind::sync},
      {"cancel_pending_thumbnail", CommandKind::sync},
      {"paths_needing_urgent_thumbnail_warm", CommandKind::sync},
      {"pause_all_thumbnail_work", CommandKind::sync},
      {"resume_thumbnail_work", CommandKind::sync},
      {"pause_backfill", CommandKind::sync},
      {"resume_backfill", CommandKind::sync},
      {"interrupt_background_thumbnail_work", CommandKind::sync},
      {"set_thumbnail_generation_mode", CommandKind::sync},
      {"get_thumbnail_pipeline_stats", CommandKind::sync},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows every wrong row. The name is
  // streamed because the two kinds alone would not tell which command failed.
  for (const auto& c : cases) EXPECT_EQ(table.kind_of(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace lumora::test
