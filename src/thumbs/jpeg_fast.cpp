// The JPEG route of the raster generator: the file streamed through a read buffer that the thread
// keeps, its header read once, decoded by libjpeg-turbo straight at the smallest DCT scale that
// still covers the target, shrunk by block averages to the fit rule's dimensions, oriented on the
// small picture and encoded with libjpeg-turbo in the thumbnail form. One thread a file: nothing here starts a thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include <fmt/format.h>

#include "metadata/metadata.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

namespace {

/// Buffers kept by a thread between files are given back past this size (a 1/8 decode of a
/// 24-megapixel photo fits), so idle pool threads hold little.
constexpr std::size_t kept_buffer_limit = 2u << 20;

/// The read buffer of the file source.
constexpr std::size_t read_chunk = 256u << 10;

constexpr std::uint64_t decoded_limit = 64u << 20;

void trim_buffer(std::vector<std::uint8_t>& buffer) {
  if (buffer.capacity() > kept_buffer_limit) std::vector<std::uint8_t>().swap(buffer);
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool warned = false;
  char message[JMSG_LENGTH_MAX] = {};
};

void on_error_exit(j_common_ptr info) {
  auto* self = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, self->message);
  std::longjmp(self->jump, 1);
}

/// Level -1 is a warning (damaged or truncated data): the route gives the file to the general
/// decoder, whose rules decide whether it is usable. Trace messages (level >= 0) are ignored.
void on_emit_message(j_common_ptr info, int level) {
  if (level < 0) reinterpret_cast<JpegError*>(info->err)->warned = true;
}

/// libjpeg's source over a file descriptor, reading `read_chunk` bytes at a time into `buffer`.
/// At the end of the file it supplies an end marker and reports the warning a short file gives,
/// as libjpeg's own file source does.
struct FdSource {
  jpeg_source_mgr pub;
  int fd;
  std::uint8_t* buffer;
};

void fd_init_source(j_decompress_ptr) {}

boolean fd_fill_input_buffer(j_decompress_ptr info) {
  auto* src = reinterpret_cast<FdSource*>(info->src);
  ssize_t n = 0;
  do {
    n = ::read(src->fd, src->buffer, read_chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    info->err->msg_code = JWRN_JPEG_EOF;
    (*info->err->emit_message)(reinterpret_cast<j_common_ptr>(info), -1);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void fd_skip_input_data(j_decompress_ptr info, long count) {
  auto* src = reinterpret_cast<FdSource*>(info->src);
  if (count <= 0) return;
  while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
    count -= static_cast<long>(src->pub.bytes_in_buffer);
    fd_fill_input_buffer(info);
  }
  src->pub.next_input_byte += count;
  src->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void fd_term_source(j_decompress_ptr) {}

/// Points the decompressor at `source`, read from the start of the file.
void use_fd_source(jpeg_decompress_struct& info, FdSource& source) {
  ::lseek(source.fd, 0, SEEK_SET);
  source.pub.init_source = fd_init_source;
  source.pub.fill_input_buffer = fd_fill_input_buffer;
  source.pub.skip_input_data = fd_skip_input_data;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = fd_term_source;
  source.pub.bytes_in_buffer = 0;
  source.pub.next_input_byte = nullptr;
  info.src = &source.pub;
}

bool colour_space_taken(J_COLOR_SPACE space) {
  return space == JCS_YCbCr || space == JCS_GRAYSCALE || space == JCS_RGB;
}

/// The decompressor of an opened file whose header has been read, kept until the decode so that
/// the header is read once. Plain C data only: errors jump out of libjpeg to the functions below,
/// which hold no C++ object across the jump.
struct KeptHeader {
  jpeg_decompress_struct info;
  JpegError error;
  FdSource source;
  bool live = false;  ///< created, so it must be destroyed
};

void end_decompress(KeptHeader& h) {
  if (h.live) jpeg_destroy_decompress(&h.info);
  h.live = false;
}

/// The ICC profile of the header just read with its APP2 markers kept, put together by the
/// decoder from its numbered segments; left empty without a whole one. The decoder's warning about
/// a broken set is no damage of the picture.
void take_icc_profile(KeptHeader& h, std::vector<std::uint8_t>& profile) {
  const bool warned = h.error.warned;
  JOCTET* data = nullptr;
  unsigned int length = 0;
  if (jpeg_read_icc_profile(&h.info, &data, &length) && data) profile.assign(data, data + length);
  std::free(data);
  h.error.warned = warned;
}

/// Reads the header from the start of the file into `h`: true when the route takes the picture.
/// With `icc`, the file's ICC profile goes there too, whether the route takes the picture or not.
bool read_kept_header(KeptHeader& h, std::vector<std::uint8_t>* icc) {
  h.info.err = jpeg_std_error(&h.error.mgr);
  h.error.mgr.error_exit = on_error_exit;
  h.error.mgr.emit_message = on_emit_message;
  h.error.warned = false;
  if (setjmp(h.error.jump) != 0) {
    end_decompress(h);
    return false;
  }
  jpeg_create_decompress(&h.info);
  h.live = true;
  use_fd_source(h.info, h.source);
  if (icc) jpeg_save_markers(&h.info, JPEG_APP0 + 2, 0xFFFF);
  const bool header = jpeg_read_header(&h.info, TRUE) == JPEG_HEADER_OK;
  if (header && icc) take_icc_profile(h, *icc);
  if (!header || h.error.warned || !colour_space_taken(h.info.jpeg_color_space)) {
    end_decompress(h);
    return false;
  }
  return true;
}

/// The decode after `read_kept_header`: fills `pixels` with `out_w` x `out_h` RGB at the given
/// scale; false on any error or warning. The decompressor is ended either way.
bool decode_kept(KeptHeader& h, int denom, std::vector<std::uint8_t>& pixels, std::uint32_t& out_w,
                 std::uint32_t& out_h) {
  if (setjmp(h.error.jump) != 0) {
    end_decompress(h);
    return false;
  }
  h.info.scale_num = 1;
  h.info.scale_denom = static_cast<unsigned>(denom);
  h.info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&h.info);
  out_w = h.info.output_width;
  out_h = h.info.output_height;
  const std::size_t stride = static_cast<std::size_t>(out_w) * 3;
  pixels.resize(stride * out_h);
  while (h.info.output_scanline < h.info.output_height && !h.error.warned) {
    JSAMPROW row = pixels.data() + stride * h.info.output_scanline;
    jpeg_read_scanlines(&h.info, &row, 1);
  }
  const bool ok = !h.error.warned;
  if (ok) jpeg_finish_decompress(&h.info);
  end_decompress(h);
  return ok && !h.error.warned;
}

/// `sum` = `row` (or += when `add`), n values; in blocks of 16 so that the compiler makes vector
/// code of them.
inline void add_row(std::uint32_t* __restrict sum, const std::uint8_t* __restrict row, std::size_t n, bool add) {
  std::size_t i = 0;
  if (add) {
    for (; i + 16 <= n; i += 16)
      for (std::size_t j = 0; j < 16; ++j) sum[i + j] += row[i + j];
    for (; i < n; ++i) sum[i] += row[i];
  } else {
    for (; i + 16 <= n; i += 16)
      for (std::size_t j = 0; j < 16; ++j) sum[i + j] = row[i + j];
    for (; i < n; ++i) sum[i] = row[i];
  }
}

/// n / d rounded down, for d >= 1 and n * d < 2^32, by one multiplication: with
/// m = floor(2^32 / d) + 1 = (2^32 + e) / d, 0 < e <= d, n * m / 2^32 = n / d + n * e / (d * 2^32),
/// and the second term stays below 1 / d, so the quotient's integer part is that of n / d.
struct ExactDivisor {
  std::uint64_t m = 0;
  explicit ExactDivisor(std::uint32_t d = 1) : m(((std::uint64_t{1} << 32) / d) + 1) {}
  std::uint32_t of(std::uint32_t n) const { return static_cast<std::uint32_t>((n * m) >> 32); }
};

/// Each target pixel is the average of the block of source pixels mapping onto it; block edges
/// fall at floor(i x source / target), so every source pixel counts towards exactly one target.
/// The rows of a block are summed first, whole rows at a time, then the columns of each block.
void box_shrink(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst, std::uint32_t dw,
                std::uint32_t dh, std::vector<std::uint32_t>& sums, std::vector<std::uint32_t>& edges,
                std::vector<ExactDivisor>& divisors) {
  edges.resize(dw + 1);
  for (std::uint32_t i = 0; i <= dw; ++i)
    edges[i] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * sw / dw) * 3;
  // A block holds at most this many columns and rows; the sums of a block stay below
  // 256 x its pixel count, so the multiplication divides exactly while 256 x count^2 < 2^32.
  const std::uint32_t most_columns = (sw + dw - 1) / dw, most_rows = (sh + dh - 1) / dh;
  const std::uint64_t most_count = static_cast<std::uint64_t>(most_columns) * most_rows;
  const bool by_multiplication = most_count < 4096;
  if (by_multiplication) {
    divisors.resize(most_count + 1);
    for (std::uint32_t c = 1; c <= most_count; ++c) divisors[c] = ExactDivisor(c);
  }
  const std::size_t src_stride = static_cast<std::size_t>(sw) * 3;
  // Blocks are `least` or `least` + 1 columns wide. Each sums `least` columns, then the next one
  // masked to nothing when the block is the narrower kind, so the loop's length never varies; the
  // last block may so read one pixel past the row, hence the spare pixel.
  const std::uint32_t least = sw / dw;
  sums.resize(src_stride + 3);
  std::uint32_t* const column = sums.data();
  for (std::uint32_t y = 0; y < dh; ++y) {
    const auto y0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * sh / dh);
    const auto y1 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y + 1) * sh / dh);
    const std::uint8_t* row = src + src_stride * y0;
    add_row(column, row, src_stride, false);
    for (std::uint32_t sy = y0 + 1; sy < y1; ++sy) add_row(column, src + src_stride * sy, src_stride, true);
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * dw * 3;
    const std::uint32_t rows = y1 - y0;
    for (std::uint32_t x = 0; x < dw; ++x, out += 3) {
      const std::uint32_t* c = column + edges[x];
      std::uint32_t r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < least; ++k, c += 3) {
        r += c[0];
        g += c[1];
        b += c[2];
      }
      const std::uint32_t width = (edges[x + 1] - edges[x]) / 3;
      const std::uint32_t wider = 0u - (width - least);  // all ones for a block of least + 1 columns
      r += c[0] & wider;
      g += c[1] & wider;
      b += c[2] & wider;
      const std::uint32_t count = width * rows;
      const std::uint32_t half = count / 2;
      if (by_multiplication) {
        const ExactDivisor& d = divisors[count];
        out[0] = static_cast<std::uint8_t>(d.of(r + half));
        out[1] = static_cast<std::uint8_t>(d.of(g + half));
        out[2] = static_cast<std::uint8_t>(d.of(b + half));
      } else {
        out[0] = static_cast<std::uint8_t>((r + half) / count);
        out[1] = static_cast<std::uint8_t>((g + half) / count);
        out[2] = static_cast<std::uint8_t>((b + half) / count);
      }
    }
  }
}

struct ThreadBuffers {
  std::vector<std::uint8_t> read = std::vector<std::uint8_t>(read_chunk), decoded;
  std::vector<std::uint32_t> sums, edges;
  std::vector<ExactDivisor> divisors;
  /// The source whose header's unread bytes the read buffer holds.
  const void* read_owner = nullptr;
};

ThreadBuffers& thread_buffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

}  // namespace

struct JpegThumbSource::Header : KeptHeader {};

JpegThumbSource::JpegThumbSource() = default;

JpegThumbSource::~JpegThumbSource() { close(); }

void JpegThumbSource::close() {
  if (header_) {
    end_decompress(*header_);
    header_.reset();
  }
  auto& b = thread_buffers();
  if (b.read_owner == this) b.read_owner = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  width_ = height_ = 0;
  taken_ = false;
  damaged_ = false;
  icc_.clear();
}

bool JpegThumbSource::read_header(std::vector<std::uint8_t>* icc) {
  auto& b = thread_buffers();
  if (!header_) header_ = std::make_unique<Header>();
  end_decompress(*header_);
  header_->source = FdSource{{}, fd_, b.read.data()};
  b.read_owner = this;
  return read_kept_header(*header_, icc);
}

bool JpegThumbSource::open(const std::string& file, bool keep_icc_profile) {
  close();
  // Without blocking: a FIFO under the name (the library's file replaced since its scan) would
  // otherwise hold the thread until somebody writes to it. A regular file reads the same.
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  std::uint8_t head[3] = {};
  if (fd_ < 0 || ::pread(fd_, head, 3, 0) != 3 || head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF) return false;
  if (!read_header(keep_icc_profile ? &icc_ : nullptr)) return false;
  width_ = header_->info.image_width;
  height_ = header_->info.image_height;
  taken_ = width_ > 0 && height_ > 0;
  if (!taken_) width_ = height_ = 0;
  return taken_;
}

std::optional<SourceStamp> JpegThumbSource::stamp() const { return open_file_stamp(fd_); }

std::optional<Rgb8Picture> JpegThumbSource::decode_fitted(std::uint32_t want_w, std::uint32_t want_h) {
  auto& b = thread_buffers();
  std::optional<Rgb8Picture> result;
  damaged_ = false;
  if (!taken_ || want_w == 0 || want_h == 0 || want_w > width_ || want_h > height_) return result;
  int denom = 1;
  for (const int s : {8, 4, 2}) {
    if ((width_ + s - 1) / s >= want_w && (height_ + s - 1) / s >= want_h) {
      denom = s;
      break;
    }
  }
  // A picture that would decode to more than this is left to libvips, which shrinks it while
  // streaming (a 4096 px thumbnail of a very large photo).
  const std::uint64_t decoded_bytes = static_cast<std::uint64_t>((width_ + denom - 1) / denom) *
                                      ((height_ + denom - 1) / denom) * 3;
  if (decoded_bytes > decoded_limit) return result;
  // The header read by `open` is decoded on; after a decode, or when another source of this
  // thread has used the read buffer since, the file is read again from its start.
  if ((!header_->live || b.read_owner != this) && !read_header()) return result;
  std::uint32_t w = 0, h = 0;
  const bool decoded = decode_kept(*header_, denom, b.decoded, w, h);
  damaged_ = !decoded;
  if (decoded && w >= want_w && h >= want_h) {
    Rgb8Picture picture{want_w, want_h, {}};
    if (w == want_w && h == want_h) {
      picture.pixels.assign(b.decoded.begin(), b.decoded.begin() + static_cast<std::ptrdiff_t>(w) * h * 3);
    } else {
      picture.pixels.resize(static_cast<std::size_t>(want_w) * want_h * 3);
      box_shrink(b.decoded.data(), w, h, picture.pixels.data(), want_w, want_h, b.sums, b.edges, b.divisors);
    }
    result = std::move(picture);
  }
  if (b.read_owner == this) b.read_owner = nullptr;
  trim_buffer(b.decoded);
  return result;
}

Rgb8Picture orient_rgb8(Rgb8Picture picture, std::uint8_t orientation) {
  if (orientation < 2 || orientation > 8) return picture;
  const std::uint32_t w = picture.width, h = picture.height;
  const bool swap = orientation >= 5;
  Rgb8Picture out{swap ? h : w, swap ? w : h, std::vector<std::uint8_t>(picture.pixels.size())};
  const std::uint8_t* src = picture.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // The stored pixel that lands on (x, y) of the upright picture.
      std::uint32_t sx = 0, sy = 0;
      switch (orientation) {
        case 2: sx = w - 1 - x, sy = y; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sx = x, sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        default: sx = w - 1 - y, sy = x; break;  // 8
      }
      std::memcpy(dst + (static_cast<std::size_t>(y) * out.width + x) * 3, src + (static_cast<std::size_t>(sy) * w + sx) * 3,
                  3);
    }
  }
  return out;
}

namespace {

bool encode_rgb8(const Rgb8Picture& picture, ThumbBytes& bytes, char (&message)[JMSG_LENGTH_MAX]) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = on_error_exit;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(out);
    std::memcpy(message, error.message, sizeof message);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &out, &out_size);
  info.image_width = picture.width;
  info.image_height = picture.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);  // JFIF 1.01 header, no units, 1:1; standard Huffman tables; baseline
  jpeg_set_quality(&info, thumb_jpeg_quality, TRUE);
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  info.optimize_coding = FALSE;
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(picture.width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(picture.pixels.data()) + stride * info.next_scanline;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  bytes.assign(out, out + out_size);
  std::free(out);
  return true;
}

}  // namespace

std::expected<ThumbBytes, std::string> encode_thumb_jpeg_rgb8(const Rgb8Picture& picture) {
  if (picture.width < 1 || picture.height < 1 || picture.width > 65535 || picture.height > 65535 ||
      picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * 3) {
    return std::unexpected(fmt::format("jpeg encode failed: image of {} x {} pixels is outside 1..65535",
                                       picture.width, picture.height));
  }
  ThumbBytes bytes;
  char message[JMSG_LENGTH_MAX] = {};
  if (!encode_rgb8(picture, bytes, message)) return std::unexpected(fmt::format("jpeg encode failed: {}", message));
  if (bytes.empty()) return std::unexpected(std::string("jpeg encode failed: empty output"));
  return bytes;
}

std::vector<std::uint8_t> jpeg_icc_profile(const std::string& path) {
  JpegThumbSource jpeg;
  jpeg.open(path, /*keep_icc_profile=*/true);
  return jpeg.icc_profile();
}

std::optional<ShownPicture> decode_jpeg_for_showing(const std::string& path, std::uint32_t side) {
  JpegThumbSource jpeg;
  if (!jpeg.open(path, /*keep_icc_profile=*/true) || jpeg.width() == 0 || jpeg.height() == 0) return std::nullopt;
  const ThumbDims target = std::max(jpeg.width(), jpeg.height()) <= side
                               ? ThumbDims{jpeg.width(), jpeg.height()}
                               : fit_into_square(jpeg.width(), jpeg.height(), side);
  auto picture = jpeg.decode_fitted(target.width, target.height);
  if (!picture) return std::nullopt;
  Rgb8Picture upright = orient_rgb8(std::move(*picture), get_exif_orientation(path));
  // Shown in the colours the viewer shows, which applies the photo's own profile (Adobe RGB, a
  // phone's Display P3); sRGB, the space of a photo without one, is what the window draws.
  if (!jpeg.icc_profile().empty()) rgb8_to_srgb(upright.pixels, jpeg.icc_profile());
  return ShownPicture{upright.width, upright.height, std::move(upright.pixels)};
}

}  // namespace lumora
