#pragma once
// The diagnostic self-test mode, switched on by the environment variables NT_SELFTEST (output folder)
// and NT_TOKEN (the token the page is signed in with). This class holds its texts: the statement that
// signs the page in, the probe script, and the output file names. The controller runs the sequence.
#include <optional>
#include <string>

namespace kt {

class SelfTest {
 public:
  struct Config {
    std::string outputDir;  // NT_SELFTEST as given; file names are appended as text
    std::string token;      // NT_TOKEN as given
  };

  // Both variables present (empty values included), else nullopt.
  static std::optional<Config> fromEnvironment();

  // Stores the token and the review account address in the page's local storage, then reloads the page
  // (also when storing failed).
  static std::string signInStatement(const std::string& token, const std::string& reviewAddress);
  // The body of an async function run in the page; its result is the JSON text of the findings.
  static std::string probeScript(const std::string& osBase);

  static std::string jsonPath(const Config& c) { return c.outputDir + "/selftest.json"; }
  static std::string pngPath(const Config& c) { return c.outputDir + "/selftest.png"; }
};

}  // namespace kt
