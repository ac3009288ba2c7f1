// What each sample must print, read from tools/demo/sample_texts.txt (its
// format is described at the top of that file). The demo's verdicts (through
// sample_check) and the samples' tests read it here and nowhere else.
#pragma once

#include <string>
#include <vector>

namespace vekdemo {

// The ways the output of sample falls short of the texts that texts_file
// lists for it, one line each ("missing (or out of order): "TEXT"",
// "unexpected: "TEXT"", or that the file lists nothing for it); none when
// the output prints them all, in order, and none of its "!" texts.
std::vector<std::string> sample_text_faults(const std::string &texts_file,
                                            const std::string &sample,
                                            const std::string &output);

}  // namespace vekdemo
