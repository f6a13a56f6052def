// The ID photo maker's library files in the program's embedded table: present, whole, with the
// content types the page's loaders need, and the weight manifests naming their own shards.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "shell/assets.hpp"

namespace lumora::shell {
namespace {

// Looks up a fixed list of keys in the embedded asset table, comparing recorded size, decoded size
// and content type for each, then decodes the weight manifests and compares their shard name and
// tensor count as parsed JSON. Each test fetches its own table and shares no state with the other.
// The sizes are exact, so replacing a library file means updating its row as well.
TEST(IdPhotoAssets, EveryFileAtItsSizeAndType) {
  struct Case {
    const char* key;
    std::uint64_t size;
    const char* type;
  };
  const Case cases[] = {
      {"/models/tiny_face_detector_model-shard1", 193321, "application/octet-stream"},
      {"/models/face_landmark_68_model-shard1", 356840, "application/octet-stream"},
      {"/mediapipe-selfie/selfie_segmentation.js", 44542, "text/javascript; charset=utf-8"},
      {"/mediapipe-selfie/selfie_segmentation.binarypb", 362, "application/octet-stream"},
      {"/mediapipe-selfie/selfie_segmentation.tflite", 249024, "application/octet-stream"},
      {"/mediapipe-selfie/selfie_segmentation_landscape.tflite", 249792, "application/octet-stream"},
      {"/mediapipe-selfie/selfie_segmentation_solution_wasm_bin.js", 276488, "text/javascript; charset=utf-8"},
      {"/mediapipe-selfie/selfie_segmentation_solution_wasm_bin.wasm", 5587523, "application/wasm"},
      {"/mediapipe-selfie/selfie_segmentation_solution_simd_wasm_bin.js", 276493, "text/javascript; charset=utf-8"},
      {"/mediapipe-selfie/selfie_segmentation_solution_simd_wasm_bin.wasm", 5694839, "application/wasm"},
      // The solution asks for its data file even though this build's is empty.
      {"/mediapipe-selfie/selfie_segmentation_solution_simd_wasm_bin.data", 0, "application/octet-stream"},
      {"/tfjs-wasm/tfjs-backend-wasm.wasm", 311123, "application/wasm"},
      {"/tfjs-wasm/tfjs-backend-wasm-simd.wasm", 424594, "application/wasm"},
      {"/tfjs-wasm/tfjs-backend-wasm-threaded-simd.wasm", 435643, "application/wasm"},
  };
  const AssetTable table = embedded_asset_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A failed assertion here ends the whole test, not just this case, so the rows after a missing
    // key go unchecked.
    const AssetEntry* entry = table.find(c.key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->decoded_size, c.size);
    const auto bytes = table.decoded(c.key);
    // Presence is checked apart from length: the empty .data file must decode to a value holding
    // zero bytes, not to no value.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), c.size);
    EXPECT_EQ(content_type_for(c.key), c.type);
  }
}

TEST(IdPhotoAssets, ManifestsNameTheirShard) {
  struct Case {
    const char* model;
    std::size_t tensors;
  };
  const Case cases[] = {{"tiny_face_detector_model", 19}, {"face_landmark_68_model", 49}};
  const AssetTable table = embedded_asset_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // For the first case this gives "/models/tiny_face_detector_model-weights_manifest.json".
    const std::string key = std::string("/models/") + c.model + "-weights_manifest.json";
    EXPECT_EQ(content_type_for(key), "application/json");
    const auto text = table.decoded(key);
    ASSERT_TRUE(text.has_value());
    const auto manifest = nlohmann::json::parse(*text);
    // Must hold before the indexing below, because operator[] on a const JSON array does no bounds
    // check.
    ASSERT_EQ(manifest.size(), 1u);
    // Comparing the whole array also rejects a second shard. The name carries no "/models/"
    // prefix, unlike the table's key for the same shard.
    EXPECT_EQ(manifest[0]["paths"], nlohmann::json::array({std::string(c.model) + "-shard1"}));
    EXPECT_EQ(manifest[0]["weights"].size(), c.tensors);
  }
}

}  // namespace
}  // namespace lumora::shell
