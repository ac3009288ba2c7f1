// sample_check TEXTS SAMPLE OUTPUT: prints, one per line, how the output file
// of a sample falls short of what TEXTS (sample_texts.txt) lists for it; the
// demo takes each line as a reason for a bad verdict. Exit 0 when it falls
// short in nothing, 1 when it does, 2 on a wrong command line.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sample_texts.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: sample_check TEXTS SAMPLE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[3]);
    std::ostringstream output;
    output << in.rdbuf();
    auto faults = vekdemo::sample_text_faults(argv[1], argv[2], output.str());
    for (const auto &fault : faults)
        std::printf("%s\n", fault.c_str());
    return faults.empty() ? 0 : 1;
}
