/*
 * Turns command-line arguments into typed option values and reports mistakes along with a usage
 * text. Int64, Bool and String register an option and hand back a pointer to its stored value;
 * Parse later writes through that same storage, so options have to be defined before parsing and
 * read after it. Parse stops at the first positional argument or the first error and keeps what is
 * left in _args. The number, boolean and quoting helpers do the text work, and ParseOrExit turns a
 * failed parse into a process exit.
 */
#include "platform/flag/flag.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace platform::flag {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

struct CodeRange {
  char32_t lo, hi;
};

// The binary search in isPrintable relies on these ranges being in ascending order and not
// overlapping.
constexpr CodeRange kPrintable[] = {
#include "platform/flag/printable.inc"
};

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r, so the one before it is the only range that can
  // contain r. When no range precedes it, r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const CodeRange& c) { return v < c.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

// Decodes one UTF-8 sequence at the front of s. Returns its length, or 0 when the first
// byte does not start a valid, shortest-form sequence of a scalar value.
size_t decodeRune(std::string_view s, char32_t& r) {
  // Reads through unsigned char because a plain char may be signed, which would make bytes from
  // 0x80 up negative. The caller must pass a non-empty s, since b(0) is read unchecked.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII, and 0xF5
  // upwards would exceed 0x10FFFF. The mask keeps the payload bits of the lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, r = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with r = 0x2, becomes 0x82, then
    // 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone cannot rule out overlong three- and four-byte forms, surrogates or values
  // past the Unicode range, so they are refused here. By then r has been written, so callers must
  // check the length before using it.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Writes exactly the given number of digits, highest first, padding with zeros: v = 0x7 with two
// digits and prefix x gives \x07.
void appendHex(std::string& out, char prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Setting bit 0x20 folds upper case onto lower case. Letters past f yield 16 or more and other
// characters 99, so the caller's single test against the base rejects them too.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

std::string boolText(bool v) { return v ? "true" : "false"; }

}  // namespace

// One shared value, which ParseOrExit compares against to tell a help request from a real error.
const kettrin::Error& ErrHelp() {
  static const kettrin::Error help("flag: help requested");
  return help;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t r;
    size_t n = decodeRune(text, r);
    // An undecodable byte is escaped alone and decoding resumes at the next byte, so the loop
    // always advances: the bytes 61 FF come out as "a\xff".
    if (n == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(text.substr(0, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            appendHex(out, 'x', r, 2);
          } else if (r < 0x10000) {
            appendHex(out, 'u', r, 4);
          } else {
            appendHex(out, 'U', r, 8);
          }
      }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

// Accepts an optional sign, a 0x, 0o, 0b or plain 0 prefix, and single underscores between digits.
// On error, out is left untouched.
kettrin::Error ParseInt64(std::string_view s, int64_t& out) {
  const kettrin::Error parseError{std::string(kParseError)};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError;

  // A prefix, or the leading 0 of octal, counts as a digit for the underscore rule.
  int base = 10;
  bool afterDigit = false;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore falls to octal, where
    // x is no digit and gives a parse error, while "0" alone leaves no digits and parses as zero.
    char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (l == 'x' || l == 'o' || l == 'b') {
      base = l == 'x' ? 16 : l == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    afterDigit = true;
  }

  // Checked in full before the magnitude, so that malformed text is a parse error even
  // when its digits would overflow.
  uint64_t magnitude = 0;
  bool overflow = false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!afterDigit || i + 1 == s.size() || s[i + 1] == '_') return parseError;
      afterDigit = false;
      continue;
    }
    int d = digitValue(s[i]);
    if (d >= base) return parseError;
    afterDigit = true;
    if (!overflow) {
      // Tests magnitude * base + d > kLimit without computing a product that could wrap. In base
      // 10 with magnitude 922337203685477580, d = 8 passes and reaches exactly 2^63, while d = 9
      // makes the quotient 922337203685477579 and overflows.
      if (magnitude > (kLimit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  // A magnitude of 2^63 fits only with a minus sign.
  if (overflow || (!negative && magnitude == kLimit)) {
    return kettrin::Error(std::string(kRangeError));
  }
  // Negating while unsigned avoids signed overflow for INT64_MIN, whose magnitude has no positive
  // int64_t.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {};
}

// Only these exact spellings match, so "tRUE" is an error, and out then keeps its value.
kettrin::Error ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return {};
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return {};
  }
  return kettrin::Error(std::string(kParseError));
}

struct FlagSet::Option {
  enum class Kind { Int64, Bool, String };

  Kind kind = Kind::Bool;
  std::string name;
  std::string usage;
  std::string defaultText;  // as shown in the usage text; empty for the type's zero value
  int64_t intValue = 0;
  bool boolValue = false;
  std::string stringValue;

  // A failed parse leaves the previous value in place, because both parsers write only on success.
  kettrin::Error Set(std::string_view text) {
    switch (kind) {
      case Kind::Int64: return ParseInt64(text, intValue);
      case Kind::Bool: return ParseBool(text, boolValue);
      case Kind::String: stringValue = text; return {};
    }
    return {};
  }
};

FlagSet::FlagSet(std::string name) : _name(std::move(name)), _output(&std::cerr) {
#ifdef _WIN32
  // Messages end in a line feed alone, as on every other system; standard error in the C
  // library's text mode would put a carriage return before it.
  static const int binaryStderr = _setmode(_fileno(stderr), _O_BINARY);
  (void)binaryStderr;
#endif
}

// Defined here because destroying the owned options needs Option to be complete.
FlagSet::~FlagSet() = default;

FlagSet::Option& FlagSet::define(std::string_view name, std::string_view usage) {
  if (_options.find(name) != _options.end()) {
    throw std::logic_error(_name.empty() ? "flag redefined: " + std::string(name)
                                         : _name + " flag redefined: " + std::string(name));
  }
  auto option = std::make_unique<Option>();
  option->name = name;
  option->usage = usage;
  // The option lives on the heap, so this reference, and the value pointers handed out from it,
  // stay valid after ownership moves into the map and as more options are added.
  Option& ref = *option;
  _options.emplace(std::string(name), std::move(option));
  return ref;
}

int64_t* FlagSet::Int64(std::string_view name, int64_t value, std::string_view usage) {
  Option& o = define(name, usage);
  o.kind = Option::Kind::Int64;
  o.intValue = value;
  if (value != 0) o.defaultText = std::to_string(value);
  return &o.intValue;
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  Option& o = define(name, usage);
  o.kind = Option::Kind::Bool;
  o.boolValue = value;
  if (value) o.defaultText = boolText(value);
  return &o.boolValue;
}

std::string* FlagSet::String(std::string_view name, std::string_view value,
                             std::string_view usage) {
  Option& o = define(name, usage);
  o.kind = Option::Kind::String;
  o.stringValue = value;
  if (!value.empty()) o.defaultText = Quote(value);
  return &o.stringValue;
}

void FlagSet::Usage() const {
  if (_name.empty()) {
    *_output << "Usage:\n";
  } else {
    *_output << "Usage of " << _name << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::string text;
  for (const auto& [name, o] : _options) {
    text += "  -";
    text += name;
    if (o->kind == Option::Kind::Int64) text += " int";
    if (o->kind == Option::Kind::String) text += " string";
    text += "\n    \t";
    // Keeps a multi-line usage text aligned under its first line.
    for (char c : o->usage) {
      text += c;
      if (c == '\n') text += "    \t";
    }
    if (!o->defaultText.empty()) {
      text += " (default ";
      text += o->defaultText;
      text += ')';
    }
    text += '\n';
  }
  *_output << text;
}

// Prints the message before the usage text, and moves it into the error only once it has been
// written.
kettrin::Error FlagSet::fail(std::string message) {
  *_output << message << '\n';
  Usage();
  return kettrin::Error(std::move(message));
}

kettrin::Error FlagSet::Parse(std::span<const std::string> arguments) {
  size_t i = 0;
  // Captures i by reference, so _args starts wherever parsing stood at the moment of the call.
  auto finish = [&] {
    _args.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  };
  while (i < arguments.size()) {
    const std::string& arg = arguments[i];
    // A lone "-" counts as positional and stays in _args, whereas the "--" terminator below is
    // skipped.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // Runs before i advances, so the malformed argument itself stays in _args; the later error
      // paths leave the offending option out.
      finish();
      return fail("bad flag syntax: " + arg);
    }
    ++i;

    std::string_view value;
    bool hasValue = false;
    // Splits at the first equals sign: "-a=b=c" gives the value "b=c", and "-a=" an explicit empty
    // value.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto it = _options.find(name);
    if (it == _options.end()) {
      finish();
      // Reached only when the name is not defined, so a program can register its own help or h
      // option.
      if (name == "help" || name == "h") {
        Usage();
        return ErrHelp();
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Option& o = *it->second;
    if (o.kind == Option::Kind::Bool) {
      // A boolean never consumes the next argument: in "-v false", v becomes true and "false" ends
      // parsing as a positional.
      if (!hasValue) value = "true";
      if (auto err = o.Set(value)) {
        finish();
        return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                    ": " + err.Text());
      }
      continue;
    }
    if (!hasValue) {
      if (i == arguments.size()) {
        finish();
        return fail("flag needs an argument: -" + std::string(name));
      }
      // Taken whatever it looks like, so "-n -5" passes "-5" as the value of n.
      value = arguments[i++];
    }
    if (auto err = o.Set(value)) {
      finish();
      return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                  err.Text());
    }
  }
  finish();
  return {};
}

void FlagSet::ParseOrExit(std::span<const std::string> arguments) {
  kettrin::Error err = Parse(arguments);
  if (!err) return;
  // std::exit does not destroy automatic objects, so buffered text in a caller's local stream
  // could otherwise be lost.
  _output->flush();
  std::exit(err == ErrHelp() ? 0 : 2);
}

FlagSet& CommandLine() {
  // Never destroyed: option values are read by tasks that may outlive main's statics.
  static FlagSet* set = new FlagSet();
  return *set;
}

void ParseOrExit(int argc, char** argv) {
  FlagSet& set = CommandLine();
  if (argc > 0 && argv[0] != nullptr) set.SetName(argv[0]);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  set.ParseOrExit(arguments);
}

}  // namespace platform::flag
