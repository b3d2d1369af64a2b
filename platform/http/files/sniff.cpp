// Content-type detection from the first bytes of a body, following the MIME sniffing
// algorithm that browsers implement (WHATWG "MIME Sniffing"): HTML and XML tags, PDF and
// PostScript, byte-order marks, image, audio, video, font and archive signatures, and
// finally text versus binary.
#include <array>
#include <cstring>

#include "platform/http/files/files_internal.hpp"

namespace platform::http::internal {
namespace {

constexpr size_t kSniffLen = 512;

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A byte that ends a tag name: what may follow "<HTML" for it to count.
bool isTagTerminating(unsigned char c) { return c == ' ' || c == '>'; }

bool startsWith(std::string_view data, std::string_view sig) { return data.starts_with(sig); }

bool maskedMatch(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// The tag, compared without regard to case, then a tag-terminating byte.
bool htmlMatch(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  return isTagTerminating(static_cast<unsigned char>(data[tag.size()]));
}

bool mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t boxSize = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st + 3 <= boxSize; st += 4) {
    // Bytes 12-15 are the major brand's version, not a brand.
    if (st == 12) continue;
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view sig;
  const char* type;
};
struct Masked {
  std::string_view mask;
  std::string_view pat;
  const char* type;
};

constexpr std::array kHTMLTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv,
    "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv,
    "<!--"sv,
};

constexpr std::array kAfterXML = {
    Exact{"%PDF-"sv, "application/pdf"},
    Exact{"%!PS-Adobe-"sv, "application/postscript"},
};

constexpr std::array kBOMs = {
    Masked{"\xFF\xFF"sv, "\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFF"sv, "\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    Masked{"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
};

constexpr std::array kImages = {
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
    Exact{"BM"sv, "image/bmp"},
    Exact{"GIF87a"sv, "image/gif"},
    Exact{"GIF89a"sv, "image/gif"},
};
constexpr Masked kWebP{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                       "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"};
constexpr std::array kImages2 = {
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"},
};

constexpr std::array kAudioVideo = {
    Masked{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv,
           "audio/aiff"},
    Masked{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    Masked{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    Masked{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv,
           "video/avi"},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "WAVE"sv,
           "audio/wave"},
};

constexpr std::array kAfterMP4 = {
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"},
};

constexpr std::array kFonts = {
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"},
    Exact{"OTTO"sv, "font/otf"},
    Exact{"ttcf"sv, "font/collection"},
    Exact{"wOFF"sv, "font/woff"},
    Exact{"wOF2"sv, "font/woff2"},
};

constexpr std::array kArchives = {
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"},
    Exact{"PK\x03\x04"sv, "application/zip"},
    // The rarlab signatures (v1.5-4.0, then v5); the standard's own table has them wrong.
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Embedded OpenType: 34 bytes of anything, then "LP".
bool eotMatch(std::string_view data) { return data.size() >= 36 && data.substr(34, 2) == "LP"; }

bool binaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

template <typename Table>
const char* firstExact(std::string_view data, const Table& t) {
  for (const auto& e : t) {
    if (startsWith(data, e.sig)) return e.type;
  }
  return nullptr;
}

template <typename Table>
const char* firstMasked(std::string_view data, const Table& t) {
  for (const auto& e : t) {
    if (maskedMatch(data, e.mask, e.pat)) return e.type;
  }
  return nullptr;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);

  for (std::string_view tag : kHTMLTags) {
    if (htmlMatch(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (const char* t = firstExact(data, kAfterXML)) return t;
  if (const char* t = firstMasked(data, kBOMs)) return t;
  if (const char* t = firstExact(data, kImages)) return t;
  if (maskedMatch(data, kWebP.mask, kWebP.pat)) return kWebP.type;
  if (const char* t = firstExact(data, kImages2)) return t;
  if (const char* t = firstMasked(data, kAudioVideo)) return t;
  if (mp4Match(data)) return "video/mp4";
  if (const char* t = firstExact(data, kAfterMP4)) return t;
  if (eotMatch(data)) return "application/vnd.ms-fontobject";
  if (const char* t = firstExact(data, kFonts)) return t;
  if (const char* t = firstExact(data, kArchives)) return t;

  for (unsigned char b : trimmed) {
    if (binaryByte(b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http::internal
