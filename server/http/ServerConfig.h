#pragma once
// Settings of the local backend, from its command line (see parseServerArguments) or set by tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Result.h"

namespace kt::server {

// The environment variable `name` when set ("none" reads as empty), else `fallback`.
std::string speechModelDefault(const char* name, const char* fallback);

struct ServerConfig {
  std::filesystem::path dataDir;  // created 0700; holds the database and the audio files
  // "sqlite:PATH" or "postgresql://..."; empty: sqlite:<dataDir>/library.sqlite3. May hold a password: never
  // shown without Database::redacted.
  std::string database;
  std::filesystem::path audioDir;  // the filed and waiting recordings; empty: <dataDir>/audio
  std::string host = "127.0.0.1";  // an IP address
  uint16_t port = 8787;            // 0: any free port
  std::string publicBase;          // base of upload links; empty: http://host:port of the bound socket
  int64_t minSeconds = 5;          // recordings shorter than this are not kept ("too_short")
  std::chrono::seconds uploadLinkTtl{900};
  std::chrono::seconds speechKeyTtl{600};
  std::chrono::milliseconds speechIdle{30000};
  size_t maxJsonBytes = 4u << 20;
  uint64_t maxUploadBytes = 2ull << 30;
  // A pre-recorded transcription's body, held in memory: about two hours of two channels.
  uint64_t maxListenBodyBytes = 512ull << 20;
  int passwordIterations = 600000;  // PBKDF2-HMAC-SHA256; older hashes are raised at their next sign-in
  size_t maxJsonDepth = 64;         // nesting of arrays and objects in JSON from clients
  int signInFailures = 5;           // wrong passwords per e-mail address within signInWindow, then 429
  std::chrono::seconds signInWindow{900};
  size_t maxQueuedSignIns = 8;  // sign-ins waiting for the hashing threads; more answer 429
  std::chrono::seconds tokenIdleLifetime{30 * 24 * 3600};  // a bearer token unused this long expires
  size_t maxConnections = 256;        // of the server's own user; also of all other local users together
  size_t maxConnectionsPerUser = 32;  // of each other local user (peers whose user is unknown count as one)
  size_t maxSpeechSessions = 8;
  size_t maxSpeechSessionsPerAccount = 2;
  size_t maxOpenUploadLinks = 8;          // per account, not yet used and not expired
  uint64_t maxUnfiledBytes = 4ull << 30;  // per account, uploaded but not filed
  int workThreads = 1;                    // password hashing and checking of finished uploads
  int databaseThreads = 2;                // the API's requests, which wait for the database
  // How long one database statement may run before it is stopped (the request answers 503).
  std::chrono::milliseconds statementLimit{10000};
  // The speech service's models, by their names on the model hub (fetched into its cache, hubCache or the
  // hub's default), or the live one from a folder the user names (modelDir). Converted files go to
  // convertedModels (default: the user's cache folder). An empty fast model: the live one does all.
  // The environment's TALLYWICK_SPEECH_MODEL and TALLYWICK_FAST_SPEECH_MODEL ("none": no fast model) set
  // other defaults (the test command picks the smallest model with them).
  std::string speechModel = speechModelDefault("TALLYWICK_SPEECH_MODEL", "openai/whisper-base.en");
  std::string fastSpeechModel = speechModelDefault("TALLYWICK_FAST_SPEECH_MODEL", "openai/whisper-tiny.en");
  std::filesystem::path modelDir;
  // The notes' summarizer's language model by its hub name (TALLYWICK_SUMMARY_MODEL sets another default;
  // empty or "none": no summaries), or read from a folder the user names (summaryModelDir).
  std::string summaryModel =
      speechModelDefault("TALLYWICK_SUMMARY_MODEL", "HuggingFaceTB/SmolLM2-360M-Instruct");
  std::filesystem::path summaryModelDir;
  int summaryThreads = 2;
  std::filesystem::path hubCache;
  std::filesystem::path convertedModels;
  int ioThreads = 2;
  int recognitionThreads = 2;
  std::filesystem::path portFile;   // when set, the bound port is written there once listening
  std::filesystem::path driverDir;  // when set, the page is served with a driver script (see PageDriver)
  bool help = false;                // --help: the program prints its usage and ends
  bool fetchModels = false;         // --fetch-models: the program fetches and prepares its models and ends
};

// Parses the program's arguments (without the program name). Errors carry a usage text. Without --data,
// the data folder is SERVER_DATA_DIR(), the one the desktop program's own backend uses. With --help (or
// -h) the rest is not read and only `help` is set. The database address comes from --database (refused
// when it holds a password: every local user can read a program's arguments), --database-file FILE (its
// content; refused when others may read FILE), else the environment variable TALLYWICK_DATABASE.
Result<ServerConfig> parseServerArguments(const std::vector<std::string>& args);

inline constexpr const char* SERVER_USAGE =
    "usage: tallywick-server [--data DIR] [--database-file FILE | --database URL] [--audio-dir DIR]\n"
    "                        [--listen HOST:PORT]\n"
    "                        [--public-base URL] [--min-seconds N]\n"
    "                        [--port-file FILE] [--speech-model NAME] [--fast-speech-model NAME|none]\n"
    "                        [--summary-model NAME|none] [--summary-model-folder DIR]\n"
    "                        [--model DIR] [--fetch-models] [--upload-ttl SECONDS] [--key-ttl SECONDS]\n"
    "                        [--max-upload-mb N] [--password-iterations N] [--driver DIR]\n"
    "                        [--max-connections N] [--max-connections-per-user N] [--max-speech N]\n"
    "                        [--max-speech-per-account N] [--max-upload-links N] [--max-unfiled-mb N]\n"
    "                        [--signin-failures N] [--signin-window SECONDS] [--token-idle-days N]\n";

}  // namespace kt::server
