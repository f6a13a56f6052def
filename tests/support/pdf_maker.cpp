// The PDF fixture writer: numbered objects, a cross-reference table and a trailer.
#include "support/pdf_maker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <glib.h>

namespace lumora::test {

namespace {

// These 32 bytes have two uses: they fill short passwords up to 32 bytes, and they are the
// plaintext that is encrypted to make the /U entry.
constexpr unsigned char password_pad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                            0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                            0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
// The same value goes into the file key hash and into /P. A reader rebuilds the key from /P, so
// the two must agree or the password will not open the file.
constexpr std::int32_t permissions = -4;
// Hashed into the file key and written in the trailer's /ID, so both places must use these bytes.
// Being constant, it also keeps the output the same from run to run.
const std::string file_id(16, '\x5a');

// Returns the 16 raw digest bytes, not hex text, because callers cut keys out of them with substr.
std::string md5(const std::string& data) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
  std::array<guint8, 16> digest{};
  gsize len = digest.size();
  g_checksum_get_digest(sum, digest.data(), &len);
  g_checksum_free(sum);
  return std::string(reinterpret_cast<const char*>(digest.data()), len);
}

// The key schedule is rebuilt on each call, so every string starts its own key stream. The output
// is as long as the input, and the key must not be empty because its size is a divisor.
std::string rc4(const std::string& key, const std::string& data) {
  std::array<unsigned char, 256> s{};
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out(data);
  for (std::size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(out[n] ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

// The result is exactly 32 bytes: "abc" gets the first 29 pad bytes, an empty password becomes the
// whole pad, and anything past 32 bytes is cut off.
std::string padded_password(const std::string& password) {
  std::string out = password.substr(0, 32);
  out.append(reinterpret_cast<const char*>(password_pad), 32 - out.size());
  return out;
}

// Lowest byte first, as the key hash needs it: -4 becomes FC FF FF FF.
std::string le32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
}

// The loop variable is unsigned so that bytes above 7F print as two digits instead of as negative
// numbers.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// Parentheses and backslashes would end or alter a literal string, so they get a backslash: a(b
// becomes (a\(b).
std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

/// The standard security handler, revision 2: the file key and the /O and /U entries.
struct Security {
  std::string key, owner, user;
  // The order matters: the file key hashes the /O value, and /U is encrypted with the file key.
  // Both keys are cut to 5 bytes, which is the 40 bits declared in the /Encrypt dictionary.
  explicit Security(const std::string& password) {
    const std::string pad = padded_password(password);
    owner = rc4(md5(pad).substr(0, 5), pad);  // the owner password equals the user password
    key = md5(pad + owner + le32(permissions) + file_id).substr(0, 5);
    user = rc4(key, std::string(reinterpret_cast<const char*>(password_pad), 32));
  }
  // Appends the object number as three bytes, low byte first, and two zero bytes for generation 0,
  // matching the "0 obj" that object() writes. Five key bytes plus these five give the 10 bytes
  // kept from the digest.
  std::string object_key(int number) const {
    std::string seed = key;
    seed += {static_cast<char>(number), static_cast<char>(number >> 8), static_cast<char>(number >> 16), 0, 0};
    return md5(seed).substr(0, 10);
  }
};

// Collects the file text and the offset of each object. Numbers are reserved first, so bodies can
// refer to objects written later; each reserved number then needs its body before tail() prints
// the offsets.
class Writer {
 public:
  explicit Writer(const std::optional<Security>& security) : security_(security) {}
  // Numbers start at 1, so 0 is free to mean "no such object" in layout().
  int reserve() { offsets_.push_back(0); return static_cast<int>(offsets_.size()); }
  void object(int number, const std::string& body) {
    // The offset must be taken before the body is appended, since the table points at the start of
    // "N 0 obj".
    offsets_[number - 1] = out_.size();
    out_ += fmt::format("{} 0 obj\n{}\nendobj\n", number, body);
  }
  void stream(int number, const std::string& dict_extra, const std::string& data) {
    // Each stream is encrypted under its own object's key, so the bytes only decrypt under the
    // number they are written with.
    const std::string bytes = security_ ? rc4(security_->object_key(number), data) : data;
    object(number, fmt::format("<< /Length {}{} >>\nstream\n{}\nendstream", bytes.size(), dict_extra, bytes));
  }
  /// Starts a stream whose `length` bytes will be a hole; the rest is written by `finish`.
  void open_padding(int number, std::uint64_t length) {
    // The length is printed with 12 digits so that the head keeps its size whatever the hole's
    // length, which write_pdf relies on.
    offsets_[number - 1] = out_.size();
    out_ += fmt::format("{} 0 obj\n<< /Length {:012} >>\nstream\n", number, length);
    padding_at_ = out_.size();
    padding_ = length;
  }
  std::string& text() { return out_; }
  std::uint64_t padding_at() const { return padding_at_; }
  std::uint64_t padding() const { return padding_; }
  /// The table and trailer; offsets after the hole count its length.
  std::string tail(int root, std::optional<int> encrypt) const {
    std::string t;
    const std::uint64_t base = padding_at_ != 0 ? padding_ : 0;
    if (padding_at_ != 0) t += "\nendstream\nendobj\n";
    // The hole is not in out_, so its length is added here. With 1000 bytes of head, a hole of
    // 5000 and the 18 closing bytes, the table starts at 6018.
    const std::uint64_t xref_at = out_.size() + base + t.size();
    t += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets_.size() + 1);
    // An entry must be exactly 20 bytes, including the space before the line feed, because readers
    // find entries by multiplication. The extra one counted above is the free entry for object 0.
    for (auto o : offsets_) t += fmt::format("{:010} 00000 n \n", o);
    t += fmt::format("trailer\n<< /Size {} /Root {} 0 R /ID [<{}> <{}>]", offsets_.size() + 1, root, hex(file_id),
                     hex(file_id));
    if (encrypt) t += fmt::format(" /Encrypt {} 0 R", *encrypt);
    t += fmt::format(" >>\nstartxref\n{:012}\n%%EOF\n", xref_at);
    return t;
  }

 private:
  // A reference, so the optional passed in must outlive the writer.
  const std::optional<Security>& security_;
  std::string out_ = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::uint64_t> offsets_;
  std::uint64_t padding_at_ = 0, padding_ = 0;
};

constexpr const char* cmap_head =
    "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
    "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<00> <FF>\nendcodespacerange\n";
constexpr const char* cmap_tail = "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";

// Draws a grid of four columns and three rows; i / 4 is an integer division that gives the row. On
// a 595 by 842 page, i = 5 lands at x = 168.75, y = 294.
std::string art_content(const PdfPage& page) {
  std::string c;
  for (int i = 0; i < 12; ++i) {
    const double x = 40 + (i % 4) * (page.width - 80) / 4, y = 80 + (i / 4) * (page.height - 200) / 3;
    c += fmt::format("{:.3f} {:.3f} {:.3f} rg {} {} 120 90 re f\n", 0.1 + 0.07 * i, 0.8 - 0.05 * i, 0.5, x, y);
    c += fmt::format("0 0 0 RG 2 w {} {} m {} {} {} {} {} {} c S\n", x, y, x + 40, y + 140, x + 90, y - 50, x + 130,
                     y + 60);
  }
  return c;
}

/// Everything up to the padding hole, and the tail after it.
struct Layout {
  std::string head, tail;
  std::uint64_t hole = 0;
};

// The result depends only on the arguments, so write_pdf can call it twice, with different hole
// lengths, and get a head and tail of the same sizes.
Layout layout(const PdfFixture& f, std::uint64_t hole) {
  std::optional<Security> security;
  if (f.user_password) security.emplace(*f.user_password);
  Writer w(security);
  const int catalog = w.reserve(), pages = w.reserve(), font = w.reserve();
  const int form = f.field_value ? w.reserve() : 0, field = f.field_value ? w.reserve() : 0;
  const int odd_font = f.unmapped_text.empty() ? 0 : w.reserve();
  const int odd_map = odd_font ? w.reserve() : 0;
  std::vector<int> page_ids, content_ids;
  for (std::size_t i = 0; i < f.pages.size(); ++i) {
    page_ids.push_back(w.reserve());
    content_ids.push_back(w.reserve());
  }
  const int encrypt = security ? w.reserve() : 0;

  w.object(catalog, form ? fmt::format("<< /Type /Catalog /Pages {} 0 R /AcroForm {} 0 R >>", pages, form)
                         : fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  std::string kids;
  for (int id : page_ids) kids += fmt::format("{} 0 R ", id);
  w.object(pages, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, page_ids.size()));
  w.object(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  if (form) {
    w.object(form, fmt::format("<< /Fields [{} 0 R] /NeedAppearances true /DA (/Helv 12 Tf 0 g) "
                               "/DR << /Font << /Helv {} 0 R >> >> >>",
                               field, font));
    w.object(field, fmt::format("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V {} /F 4 "
                                "/Rect [72 600 520 680] /P {} 0 R /DA (/Helv 40 Tf 0 g) /MK << >> >>",
                                pdf_string(*f.field_value), page_ids.front()));
  }
  if (odd_font) {
    w.object(odd_font, fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode {} 0 R >>", odd_map));
    std::string map = cmap_head;
    // The two wide ranges map codes to themselves and leave out 41 and 42, which get their special
    // targets separately.
    map += "3 beginbfrange\n<00> <40> <0000>\n<43> <FF> <0043>\n<41> <41> <FFFD>\nendbfrange\n";
    map += "1 beginbfchar\n<42> <D800>\nendbfchar\n";
    map += cmap_tail;
    w.stream(odd_map, "", map);
  }
  for (std::size_t i = 0; i < f.pages.size(); ++i) {
    const PdfPage& p = f.pages[i];
    // Shapes come first in the content because later drawing covers earlier drawing, and the text
    // has to stay on top.
    std::string content = p.art ? art_content(p) : "";
    if (!p.text.empty())
      content += fmt::format("BT /F1 24 Tf 72 {} Td {} Tj ET\n", p.height - 72, pdf_string(p.text));
    if (i == 0 && odd_font)
      content += fmt::format("BT /F2 24 Tf 72 {} Td {} Tj ET\n", p.height - 120, pdf_string(f.unmapped_text));
    w.stream(content_ids[i], "", content);
    std::string fonts = fmt::format("/F1 {} 0 R", font);
    if (odd_font) fonts += fmt::format(" /F2 {} 0 R", odd_font);
    std::string extra = p.rotate != 0 ? fmt::format(" /Rotate {}", p.rotate) : "";
    if (i == 0 && field) extra += fmt::format(" /Annots [{} 0 R]", field);
    w.object(page_ids[i], fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R "
                                      "/Resources << /Font << {} >> >>{} >>",
                                      pages, p.width, p.height, content_ids[i], fonts, extra));
  }
  // Written with object(), not stream(), because a reader needs these values in the clear to
  // derive the key.
  if (security)
    w.object(encrypt, fmt::format("<< /Filter /Standard /V 1 /R 2 /Length 40 /P {} /O <{}> /U <{}> >>", permissions,
                                  hex(security->owner), hex(security->user)));
  // The padding object must come last: no other object then lies beyond the hole, so the recorded
  // offsets need no shift.
  if (f.file_size != 0) w.open_padding(w.reserve(), hole);
  Layout out;
  // The tail is built before the text is moved out, since it reads the text's size to place the
  // table.
  out.tail = w.tail(catalog, security ? std::optional<int>(encrypt) : std::nullopt);
  out.head = std::move(w.text());
  out.hole = hole;
  return out;
}

}  // namespace

PdfFixture pdf_pages(std::size_t count, bool numbered) {
  PdfFixture f;
  f.pages.resize(count);
  if (numbered)
    for (std::size_t i = 0; i < count; ++i) f.pages[i].text = fmt::format("Page {}", i + 1);
  return f;
}

std::string pdf_bytes(const PdfFixture& fixture) {
  // Head and tail joined directly would lack the hole that their numbers count on.
  if (fixture.file_size != 0) throw std::logic_error("a padded PDF is written by write_pdf");
  Layout l = layout(fixture, 0);
  return l.head + l.tail;
}

void write_pdf(const std::filesystem::path& path, const PdfFixture& fixture) {
  std::filesystem::create_directories(path.parent_path());
  // This first pass, with a hole of 0, measures the fixed parts; without padding it is also the
  // final layout.
  Layout l = layout(fixture, 0);
  if (fixture.file_size != 0) {
    // Every number in the head and the tail has a fixed width, so the hole is what is left.
    const std::uint64_t fixed = l.head.size() + l.tail.size();
    if (fixture.file_size < fixed) throw std::logic_error("the padded size is smaller than the document");
    // With 1,500 fixed bytes and a requested size of 10,000, the hole becomes 8,500. A size equal
    // to the fixed part gives an empty hole.
    l = layout(fixture, fixture.file_size - fixed);
  }
  // Truncating matters for the hole: bytes of an older, longer file would otherwise show through
  // the range that is never written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  auto put = [&](const std::string& s, off_t at) {
    if (::pwrite(fd, s.data(), s.size(), at) != static_cast<ssize_t>(s.size()))
      throw std::runtime_error("short write to " + path.string());
  };
  put(l.head, 0);
  // Writing past the end of the head leaves a gap that reads as zeros, and the end of the tail
  // sets the file's final size.
  put(l.tail, static_cast<off_t>(l.head.size() + l.hole));
  ::close(fd);
}

}  // namespace lumora::test
