// Command-line options: typed options with defaults and usage texts, parsed from the
// arguments after the program name. The syntax, the error messages and the usage text are
// part of the program's outside interface and are reproduced byte for byte, so this is our
// own parser rather than a general-purpose one.
//
// Syntax: -name or --name; -name=value or -name value (booleans only -name or
// -name=value); parsing stops at the first argument that is not an option, at "-" alone,
// and after "--", which is consumed. The last of a repeated option wins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kettrin/error.hpp"

namespace platform::flag {

// Returned by Parse when -h, -help, --h or --help was given and no option of that name is
// defined; the usage text has already been written.
const kettrin::Error& ErrHelp();

class FlagSet {
 public:
  // name is the program path shown in the usage line; empty gives a bare "Usage:".
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Each defines an option and returns where its value lives; the pointer stays valid for
  // the life of the set. Defining a name twice is a programming error and throws
  // std::logic_error.
  int64_t* Int64(std::string_view name, int64_t value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);

  // Parses the arguments after the program name. On failure writes the message, a line
  // feed and the usage text to the output and returns the message; on a help request
  // writes the usage text alone and returns ErrHelp(). Values parsed before a failure keep
  // their new values.
  kettrin::Error Parse(std::span<const std::string> arguments);

  // Parse, then end the process on failure: status 0 for a help request, 2 otherwise.
  void ParseOrExit(std::span<const std::string> arguments);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return _args; }

  const std::string& Name() const { return _name; }
  void SetName(std::string name) { _name = std::move(name); }

  // Where messages and usage go; standard error unless set. The stream must outlive the set.
  void SetOutput(std::ostream& out) { _output = &out; }

  // Writes the "Usage of ...:" line followed by PrintDefaults.
  void Usage() const;
  // Writes two lines per option, in name order.
  void PrintDefaults() const;

 private:
  struct Option;
  Option& define(std::string_view name, std::string_view usage);
  kettrin::Error fail(std::string message);

  std::string _name;
  std::ostream* _output;
  std::map<std::string, std::unique_ptr<Option>, std::less<>> _options;
  std::vector<std::string> _args;
};

// The process-wide option set; ParseOrExit(argc, argv) names it after argv[0].
FlagSet& CommandLine();

// Parses argv[1..] with CommandLine(), ending the process on an error or a help request.
void ParseOrExit(int argc, char** argv);

// A double-quoted form of text: '"' and '\' escaped with a backslash, \a \b \f \n \r \t \v
// for those controls, other unprintable characters as \xNN, \uNNNN or \UNNNNNNNN, each byte
// of invalid UTF-8 as \xNN, printable characters kept as they are.
std::string Quote(std::string_view text);

// Integer text in decimal, or with a 0x, 0o, 0b or leading-0 prefix (either letter case),
// an optional sign, and underscores only between digits or after a prefix. The error is
// "parse error" or "value out of range".
kettrin::Error ParseInt64(std::string_view text, int64_t& out);

// 1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False; otherwise "parse error".
kettrin::Error ParseBool(std::string_view text, bool& out);

}  // namespace platform::flag
