// The two image fingerprints: the grey conversion, dHash on 72 samples, and pHash through a
// triangle resize to 32 x 32 and a DCT-II, all in single precision so the bits are stable.
#include "similar/similar.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <vips/vips8>

#include "imaging/imaging.hpp"
#include "similar/similar_internal.hpp"

namespace lumora {
namespace {

/// Solves the 3 x 3 system whose columns are the primaries' XYZ for the white point, by the
/// adjugate, in single precision.
std::array<float, 3> luminance_row(std::array<std::array<float, 2>, 3> primaries, std::array<float, 2> white) {
  auto xyz = [](std::array<float, 2> xy) {
    return std::array<float, 3>{xy[0] / xy[1], 1.0f, (1.0f - xy[0] - xy[1]) / xy[1]};
  };
  const auto r = xyz(primaries[0]), g = xyz(primaries[1]), b = xyz(primaries[2]), w = xyz(white);
  // m[row][col]: columns are r, g, b.
  const float m[3][3] = {{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}};
  const float c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const float c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const float c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const float det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  // Rows of the inverse times w give the scale of each primary.
  const float i00 = c00 / det, i01 = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det,
              i02 = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  const float i10 = c01 / det, i11 = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det,
              i12 = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  const float i20 = c02 / det, i21 = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det,
              i22 = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  const float sr = i00 * w[0] + i01 * w[1] + i02 * w[2];
  const float sg = i10 * w[0] + i11 * w[1] + i12 * w[2];
  const float sb = i20 * w[0] + i21 * w[1] + i22 * w[2];
  // The luminance row is the Y row of the matrix times the scales; Y of each primary is 1.
  return {sr * m[1][0], sg * m[1][1], sb * m[1][2]};
}

const std::array<float, 3>& weights() {
  static const std::array<float, 3> w = srgb_grey_weights();
  return w;
}

/// cos((x + 0.5) * (k * pi / 32)) in single precision, made once by that formula.
const std::array<std::array<float, 32>, 32>& cosine_table() {
  static const auto table = [] {
    std::array<std::array<float, 32>, 32> t{};
    const float pi = 3.1415927f;
    for (int k = 0; k < 32; ++k) {
      const float angle = (static_cast<float>(k) * pi) / 32.0f;
      for (int x = 0; x < 32; ++x) t[k][x] = std::cos((static_cast<float>(x) + 0.5f) * angle);
    }
    return t;
  }();
  return table;
}

float triangle_kernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

/// The source lines and normalised weights of each of the 32 output lines of a pass from n lines.
struct PassWeights {
  std::array<std::uint32_t, 32> left{};
  std::array<std::vector<float>, 32> w;
};

PassWeights pass_weights(std::uint32_t n) {
  PassWeights out;
  const float ratio = static_cast<float>(n) / 32.0f;
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * sratio;
  for (int o = 0; o < 32; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const auto left = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0,
                                               static_cast<std::int64_t>(n) - 1);
    const auto right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1,
                                                static_cast<std::int64_t>(n));
    const float shifted = centre - 0.5f;
    float sum = 0.0f;
    out.w[o].reserve(static_cast<std::size_t>(right - left));
    for (std::int64_t i = left; i < right; ++i) {
      const float weight = triangle_kernel((static_cast<float>(i) - shifted) / sratio);
      out.w[o].push_back(weight);
      sum += weight;
    }
    for (float& weight : out.w[o]) weight /= sum;
    out.left[o] = static_cast<std::uint32_t>(left);
  }
  return out;
}

float round_clamp_255(float v) { return std::round(std::clamp(v, 0.0f, 255.0f)); }

/// One row of the vertical pass: out[j] += in[j] x weight. Each sample still adds its taps in
/// increasing source line, so vectorising across samples keeps every sum's bits.
__attribute__((optimize("tree-vectorize"))) void add_weighted_row(float* __restrict out, const std::uint8_t* __restrict in,
                                                                 std::size_t n, float weight) {
  for (std::size_t j = 0; j < n; ++j) out[j] += static_cast<float>(in[j]) * weight;
}

/// The two passes for images of B samples per pixel: vertical into single precision, then
/// horizontal with each channel limited to 0..255 and rounded.
template <int B>
void resize_bands(const HashPixels& p, std::uint8_t* out) {
  const auto w = static_cast<std::size_t>(p.width);
  const std::size_t row_len = w * B;
  const PassWeights vw = pass_weights(static_cast<std::uint32_t>(p.height));
  std::vector<float> mid(32 * row_len, 0.0f);
  for (int o = 0; o < 32; ++o) {
    float* row = &mid[static_cast<std::size_t>(o) * row_len];
    for (std::size_t i = 0; i < vw.w[o].size(); ++i)
      add_weighted_row(row, &p.data[(vw.left[o] + i) * row_len], row_len, vw.w[o][i]);
  }
  const PassWeights hw = pass_weights(static_cast<std::uint32_t>(p.width));
  // One output column for all 32 rows at once: the rows' sums are independent, so they overlap
  // in the pipeline, and each still adds its taps in increasing source column.
  for (int o = 0; o < 32; ++o) {
    float acc[32][B] = {};
    const std::vector<float>& weights = hw.w[o];
    for (std::size_t i = 0; i < weights.size(); ++i) {
      const float weight = weights[i];
      const std::size_t at = (static_cast<std::size_t>(hw.left[o]) + i) * B;
      for (std::size_t y = 0; y < 32; ++y)
        for (int c = 0; c < B; ++c) acc[y][c] += mid[y * row_len + at + static_cast<std::size_t>(c)] * weight;
    }
    for (std::size_t y = 0; y < 32; ++y)
      for (int c = 0; c < B; ++c)
        out[(y * 32 + static_cast<std::size_t>(o)) * B + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(round_clamp_255(acc[y][c]));
  }
}

}  // namespace

std::array<float, 3> srgb_grey_weights() {
  return luminance_row({{{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}}}, {0.3127f, 0.3290f});
}

std::uint8_t grey_of(const std::uint8_t* px, int bands) {
  if (bands < 3) return px[0];
  const auto& w = weights();
  const float k = 1.0f / 255.0f;
  const float r = static_cast<float>(px[0]) * k, g = static_cast<float>(px[1]) * k, b = static_cast<float>(px[2]) * k;
  const float y = ((r * w[0]) + g * w[1]) + b * w[2];
  return static_cast<std::uint8_t>(round_clamp_255(y * 255.0f));
}

HashPixels hash_pixels_of(const vips::VImage& source) {
  ensure_vips_started();
  vips::VImage image = source;
  if (image.interpretation() == VIPS_INTERPRETATION_CMYK) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.format() != VIPS_FORMAT_UCHAR) {
    const bool grey = image.bands() < 3;
    if (image.format() == VIPS_FORMAT_USHORT) {
      image = (image / 257.0).cast(VIPS_FORMAT_UCHAR);
    } else {
      image = image.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    }
  }
  HashPixels out;
  out.width = image.width();
  out.height = image.height();
  out.bands = image.bands();
  // The pixels are read where libvips holds them: an image already in memory costs nothing,
  // a lazy one is rendered into memory once.
  VipsImage* raw = image.get_image();
  g_object_ref(raw);
  out.keeper = std::shared_ptr<void>(raw, [](void* p) { g_object_unref(p); });
  if (vips_image_wio_input(raw) != 0) throw std::runtime_error("vips_image_wio_input failed");
  out.data = static_cast<const std::uint8_t*>(VIPS_IMAGE_ADDR(raw, 0, 0));
  return out;
}

std::uint64_t dhash64_pixels(const HashPixels& p) {
  if (p.width <= 0 || p.height <= 0) return 0;
  const std::uint64_t w = static_cast<std::uint64_t>(p.width), h = static_cast<std::uint64_t>(p.height);
  std::uint64_t bits = 0;
  for (std::uint64_t r = 0; r < 8; ++r) {
    const std::uint64_t y = r * h / 8;
    std::uint8_t row[9];
    for (std::uint64_t k = 0; k < 9; ++k) {
      const std::uint64_t x = k * w / 9;
      row[k] = grey_of(&p.data[(y * w + x) * static_cast<std::uint64_t>(p.bands)], p.bands);
    }
    for (std::uint64_t k = 0; k < 8; ++k)
      if (row[k] > row[k + 1]) bits |= std::uint64_t{1} << (8 * r + k);
  }
  return bits;
}

HashPixels resize_triangle_32(const HashPixels& p) {
  if (p.width == 32 && p.height == 32) {
    HashPixels same = p;
    if (!same.storage.empty()) same.data = same.storage.data();
    return same;
  }
  HashPixels out;
  out.width = 32;
  out.height = 32;
  out.bands = p.bands;
  out.storage.resize(32 * 32 * static_cast<std::size_t>(p.bands));
  switch (p.bands) {
    case 1: resize_bands<1>(p, out.storage.data()); break;
    case 2: resize_bands<2>(p, out.storage.data()); break;
    case 3: resize_bands<3>(p, out.storage.data()); break;
    default: resize_bands<4>(p, out.storage.data()); break;
  }
  out.data = out.storage.data();
  return out;
}

std::uint64_t phash64_pixels(const HashPixels& source) {
  if (source.width <= 0 || source.height <= 0) return 0;
  const HashPixels p = resize_triangle_32(source);
  const auto& cosines = cosine_table();
  const float s0 = std::sqrt(1.0f / 32.0f), s1 = std::sqrt(2.0f / 32.0f);
  float a[32][32];
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      a[y][x] = static_cast<float>(grey_of(&p.data[static_cast<std::size_t>(y * 32 + x) * static_cast<std::size_t>(p.bands)], p.bands));
  // Rows first, then columns; only the 8 lowest frequencies of each are needed.
  float c[32][8];
  for (int y = 0; y < 32; ++y)
    for (int k = 0; k < 8; ++k) {
      float sum = 0.0f;
      for (int x = 0; x < 32; ++x) sum += a[y][x] * cosines[k][x];
      c[y][k] = (k == 0 ? s0 : s1) * sum;
    }
  std::array<float, 64> b{};
  for (int u = 0; u < 8; ++u)
    for (int k = 0; k < 8; ++k) {
      float sum = 0.0f;
      for (int y = 0; y < 32; ++y) sum += c[y][k] * cosines[u][y];
      b[static_cast<std::size_t>(8 * u + k)] = (u == 0 ? s0 : s1) * sum;
    }
  std::array<float, 64> sorted = b;
  std::sort(sorted.begin(), sorted.end());
  const float median = (sorted[31] + sorted[32]) * 0.5f;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 64; ++i)
    if (b[i] >= median) bits |= std::uint64_t{1} << i;
  return bits;
}

std::uint64_t dhash64(const vips::VImage& image) { return dhash64_pixels(hash_pixels_of(image)); }

std::uint64_t phash64(const vips::VImage& image) { return phash64_pixels(hash_pixels_of(image)); }

}  // namespace lumora
