#pragma once
// Several synthetic voices taking turns on the two channels of one speech connection with diarize=true,
// and how well the speaker numbers of the finals match the voices.
#include <string>
#include <vector>

#include "ServerHarness.h"

namespace kt::test {

struct VoiceLine {
  int channel;
  std::string voice;  // a voice of synthesizeSpeech
  std::string text;
  bool rightAfter = false;  // follows the channel's previous line without a pause (one utterance)
};

struct VoiceFigures {
  size_t words = 0;             // words of finals that fall within a line
  size_t voices = 0;            // voices said on the channel
  int speakers = 0;             // distinct speaker numbers on those words
  double share = 0;             // share of words whose number maps to their voice (best one-to-one mapping)
  bool firstAppearance = true;  // numbers started at 0 and each new one was the next
  std::string timeline;         // "voice:number" per line, for messages
};

// Each channel's lines follow each other with 0.8 s of silence between them (none for `rightAfter`);
// the channels run side by side. The audio is sent `pace` times faster than real time. Failures to
// synthesise or connect fail the calling test (and answer empty figures).
std::vector<VoiceFigures> streamVoices(ServerHarness& harness, const std::string& token,
                                       const std::vector<VoiceLine>& lines, double pace);

// The best one-to-one mapping of found labels to true labels: the share of (found, true) pairs it gets right.
double bestMappingShare(const std::vector<std::pair<int, int>>& foundAndTrue);

}  // namespace kt::test
