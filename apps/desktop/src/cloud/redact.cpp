// The diagnostics text of a support ticket: redacted tails of the two logs.
#include "cloud/ticket.h"

#include "base/paths.h"
#include "base/utf8.h"

// Must come before the header: it maps the unsuffixed pcre2 names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fstream>
#include <memory>
#include <vector>

namespace talvenor::cloud::ticket {
namespace {

// Copies share the compiled code and nothing frees it; the patterns are meant to last as long as
// the process.
struct Pattern {
  pcre2_code* code = nullptr;
  std::string replacement;
};

Pattern compile(const char* pattern, const char* replacement) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  // A bad pattern throws out of the first call of patterns(), so no text passes with a rule left
  // out.
  if (code == nullptr) throw std::logic_error(std::string("bad redaction pattern: ") + pattern);
  return Pattern{code, replacement};
}

// In order: the key=value pairs, bearer credentials, web tokens, e-mail and
// IPv4 addresses; then the forms those miss: JSON members and header lines
// that carry secrets, long hexadecimal tokens (pairing tokens, ids of
// signaling) and long base64 runs.
const std::vector<Pattern>& patterns() {
  // Built once and never destroyed. Each pattern works on the result of the one before:
  // "Authorization: Bearer abc" first becomes "Authorization: Bearer [GIZLENDI]", then the header
  // pattern masks the rest of the line, leaving "Authorization: [GIZLENDI]".
  static const auto* list = new std::vector<Pattern>{
      compile(R"re((?i)\b(token|secret|password|pin|api[_-]?key|key)=[^\s&"']+)re", "$1=[GIZLENDI]"),
      compile(R"re((?i)\bbearer[ \t]+[A-Za-z0-9._~+/=\-]+)re", "Bearer [GIZLENDI]"),
      compile(R"re(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]*)re", "[GIZLENDI]"),
      compile(R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re", "[GIZLENDI]"),
      compile(R"re(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)re", "[GIZLENDI]"),
      compile(R"re((?i)"([a-z_]*(?:token|secret|password|pin|api[_-]?key|key))"(\s*:\s*)"(?:[^"\\]|\\.)*")re",
              "\"$1\"$2\"[GIZLENDI]\""),
      compile(R"re((?i)\b(authorization|proxy-authorization|x-ticket-token|cookie|set-cookie)([ \t]*:[ \t]*)[^\r\n]+)re",
              "$1$2[GIZLENDI]"),
      compile(R"re(\b[0-9A-Fa-f]{32,}\b)re", "[GIZLENDI]"),
      compile(R"re([A-Za-z0-9+/_\-]{40,}={0,2})re", "[GIZLENDI]"),
  };
  return *list;
}

std::string substitute(const Pattern& p, const std::string& text) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(p.code, nullptr);
  // A replacement can be longer than its match: "pin=1" grows by 9 bytes, so 28 of them (252 and
  // the closing zero) fit the spare 256 and 29 do not.
  std::vector<PCRE2_UCHAR> out(text.size() + 256);
  PCRE2_SIZE length = out.size();
  const auto run = [&] {
    return pcre2_substitute(p.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, md, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(p.replacement.data()), p.replacement.size(), out.data(),
                            &length);
  };
  int rc = run();
  // With the overflow flag, PCRE2 has put the size it needs into length. As length is both input
  // and output, it must be set to the new capacity before the second run.
  if (rc == PCRE2_ERROR_NOMEMORY) {
    out.resize(length + 1);
    length = out.size();
    rc = run();
  }
  pcre2_match_data_free(md);
  // A text the engine cannot take is withheld whole rather than sent unmasked.
  if (rc < 0) return "[GIZLENDI]";
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

}  // namespace

std::string redact(std::string_view text) {
  // The patterns run in UTF mode, where malformed input is an error and would withhold the whole
  // text; hence the conversion first.
  std::string current = base::lossy_utf8(text);
  for (const Pattern& p : patterns()) current = substitute(p, current);
  return current;
}

std::string trim_to_utf8_start(std::string_view bytes) {
  // A cut inside a character leaves bytes of the form 10xxxxxx in front: a three-byte character
  // cut after its first byte loses the other two. The limit of 4 covers the longest such rest and
  // keeps binary data from being eaten.
  std::size_t skip = 0;
  while (skip < 4 && skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
  return base::lossy_utf8(bytes.substr(skip));
}

std::string tail_of_file(const std::filesystem::path& path, std::uint64_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::error_code ec;
  std::uint64_t length = std::filesystem::file_size(path, ec);
  if (ec) length = 0;
  // With n = 65536, a file of 100000 bytes is read from 34464. If the size is unknown, length is 0
  // and the file is read from its start.
  in.seekg(static_cast<std::streamoff>(length > n ? length - n : 0));
  if (!in) return "";
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return "";
  return trim_to_utf8_start(bytes);
}

std::string diag_dump() {
  std::string text;
  for (const char* name : {"talvenor.log", "talvenor_encoder.log"}) {
    const std::string tail = tail_of_file(base::config_dir() / name, 65536);
    // A missing or empty log gets no heading either; with both absent the dump is empty.
    if (tail.empty()) continue;
    text += "===== ";
    text += name;
    text += " (kuyruk) =====\n";
    text += redact(tail);
    // The next heading must start on a line of its own.
    if (!text.ends_with('\n')) text += '\n';
  }
  return text;
}

}  // namespace talvenor::cloud::ticket
