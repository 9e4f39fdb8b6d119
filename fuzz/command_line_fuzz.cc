// The command line over arbitrary argument vectors (NUL separates the elements).
#include <string>
#include <vector>

#include "core/command_line.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"

// Cuts the input into an argument vector, runs it through SplitCommandLine and then
// ReadParameters, and checks what must hold whatever the bytes were.
int FuzzCommandLine(const uint8_t* data, size_t size) {
  std::vector<std::string> elements{"ternox"};
  std::string current;
  for (size_t i = 0; i < size && elements.size() < 8; ++i) {
    if (data[i] == 0) {
      elements.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  // The tail counts even when empty: no input gives "ternox" and "", and a loop stopped at eight
  // elements gets an empty ninth.
  elements.push_back(current);
  std::vector<const char*> argv;
  // The pointers borrow from elements, which must stay unchanged until the split is done.
  for (const std::string& e : elements) argv.push_back(e.c_str());

  std::vector<ByteString> arguments =
      SplitCommandLine(static_cast<int>(argv.size()), argv.data());
  for (size_t i = 1; i < arguments.size(); ++i) FUZZ_CHECK(!arguments[i].empty());
  uint8_t code = 99;
  ByteString name;
  bool usable = ReadParameters(arguments, &code, &name);
  if (arguments.size() > 3) FUZZ_CHECK(!usable);
  if (usable) {
    FUZZ_CHECK(code <= kCommandVersion);
    // An accepted name must be empty or equal to one whole argument.
    bool named = name.empty();
    for (size_t i = 1; i < arguments.size(); ++i) named = named || arguments[i] == name;
    FUZZ_CHECK(named);
  }
  return 0;
}
