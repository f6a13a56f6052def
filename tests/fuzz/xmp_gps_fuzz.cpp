// The GPS cut of an XMP packet over any text: it answers, cuts only (what is left is shorter and
// every byte of it was in the packet, in order), and what it leaves holds nothing more to cut.
#include "fuzz/fuzz.hpp"
#include "metadata/metadata_internal.hpp"

// Runs the cut once on the input and, when something was removed, compares the result with the
// input byte by byte and then feeds it through the cut again. The checks need no knowledge of XMP,
// so they hold for broken markup as well as for real packets. The last seed is built with an
// explicit length because its text holds zero bytes.
LUMORA_FUZZ_SEEDS(
    "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:Description xmlns:drone-dji='http://www.dji.com/drone-dji/1.0/' "
    "drone-dji:GpsLatitude='35'><GPSAltitude xmlns='http://ns.adobe.com/exif/1.0/'>1</GPSAltitude></rdf:Description></x:xmpmeta>"
    "<?xpacket end='w'?></junk>",
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' exif:GPSLatitude='1,2N' exif:Flash='1'>"
    "<exif:GPSLongitude>3,4E</exif:GPSLongitude><exif:GPSLongitude>3,4E</exif:GPSLongitude>"
    "<exif:GPSVersionID><rdf:Seq><rdf:li>2</rdf:li></rdf:Seq></exif:GPSVersionID><exif:GPSAltitude/>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>",
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><a xmlns:e=\"http://ns.adobe.com/exif/1.0/\"><!-- e:GPS -->"
    "<![CDATA[<e:GPSLatitude>]]><b t='a > b' e:GPSImgDirection='9'/></a><?xpacket end='w'?>",
    "<a xmlns:exif='http://ns.adobe.com/exif/1.0/' exif:GPSLatitude='1", "<x:xmpmeta <<< not xml GPS",
    "<a xmlns:d='http://www.dji.com/drone-dji/1.0' xmlns:ast='http://ns.nikon.com/asteroid/1.0/' d:Latitude='1' "
    "d:longitude='2' d:AbsoluteAltitude='3'><ast:GPSLatitude>4</ast:GPSLatitude></a>",
    "<a xmlns:exif='http://ns.adobe.com/exif/1.0' t='how to fill exif:GPSLatitude'>a < b<!-- exif:GPSAltitude --></a>",
    std::string("\xFF\xFE<\0a\0 \0x\0m\0l\0n\0s\0:\0e\0=\0'\0h\0t\0t\0p\0:\0/\0/\0n\0s\0.\0a\0d\0o\0b\0e\0.\0c\0o\0m\0/\0e\0x\0i\0f\0/\0\x31\0.\0\x30\0/\0'\0 \0e\0:\0G\0P\0S\0X\0=\0'\0\x31\0'\0/\0>\0",
                112))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumora::fuzz::text(data, size);
  const auto cut = lumora::xmp_without_gps(text);
  // Two empty levels end the run early: no answer at all, or an answer that there was nothing to
  // cut. Past this line a cut was made, which is why the size below must be strictly smaller.
  if (!cut || !*cut) return 0;
  const std::string& left = **cut;
  lumora::fuzz::check(left.size() < text.size(), "a cut packet is not shorter");
  // Taking the earliest match for each byte is enough: if the bytes fit in order at all, they also
  // fit this way. For "ac" left of "abc", 'a' matches at 0, the search resumes at 1 and 'c'
  // matches at 2.
  std::size_t at = 0;
  for (const char c : left) {
    at = text.find(c, at);
    lumora::fuzz::check(at != std::string_view::npos, "a cut packet holds bytes the packet did not have");
    // Steps past the matched byte so that it cannot count twice; "aa" would otherwise pass against
    // "a".
    ++at;
  }
  const auto again = lumora::xmp_without_gps(left);
  lumora::fuzz::check(again && !*again, "a cut packet still holds GPS properties");
  return 0;
}
