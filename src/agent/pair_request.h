// A pairing request as the panel and the tray show it to the PC's user.
#pragma once

#include <string>

namespace tovi {

// Where a pairing code was made: a code the user made in the panel is shown there already;
// one from the tray or from start-up brings the panel up when a phone asks to pair.
enum class CodeFrom { panel, tray, start };

// A pairing attempt that waits for the PC's user: Allow or Refuse.
struct PairRequest {
  std::string id;     // random, names this attempt in the panel's answer
  std::string name;   // the phone's name ("Phone" when it sent none)
  std::string check;  // the check number, "012 345"
  CodeFrom codeFrom = CodeFrom::panel;
};

}  // namespace tovi
