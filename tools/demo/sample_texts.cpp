// The one reader of sample_texts.txt. A listed text matches inside one line
// of the output; "{N}" in it stands for a whole number, possibly negative,
// and the text after it must follow the number at once. The texts match in
// their order, several in one line when they follow each other there.
#include "sample_texts.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace vekdemo {

namespace {

struct texts_t {
    std::vector<std::string> in_order;  // to occur, in this order
    std::vector<std::string> absent;    // to occur nowhere
};

texts_t read_texts(const std::string &file, const std::string &sample)
{
    std::ifstream in(file);
    texts_t texts;
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']')
            current = line.substr(1, line.size() - 2);
        else if (current == sample && line[0] == '!')
            texts.absent.push_back(line.substr(1));
        else if (current == sample)
            texts.in_order.push_back(line);
    }
    return texts;
}

// True when text, with "{N}" standing for a whole number, occurs in line.
bool matches(const std::string &line, const std::string &text)
{
    size_t n = text.find("{N}");
    if (n == std::string::npos)
        return line.find(text) != std::string::npos;
    const std::string pre = text.substr(0, n), post = text.substr(n + 3);
    for (size_t at = line.find(pre); at != std::string::npos; at = line.find(pre, at + 1)) {
        size_t i = at + pre.size();
        size_t digits = i + (i < line.size() && line[i] == '-' ? 1 : 0);
        size_t end = digits;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
            end++;
        if (end > digits && line.compare(end, post.size(), post) == 0)
            return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> sample_text_faults(const std::string &texts_file,
                                            const std::string &sample,
                                            const std::string &output)
{
    texts_t texts = read_texts(texts_file, sample);
    if (texts.in_order.empty() && texts.absent.empty())
        return {"no texts for " + sample + " in sample_texts.txt"};
    size_t found = 0;
    std::vector<bool> seen(texts.absent.size());
    std::istringstream out(output);
    for (std::string line; std::getline(out, line);) {
        while (found < texts.in_order.size() && matches(line, texts.in_order[found]))
            found++;
        for (size_t i = 0; i < texts.absent.size(); i++)
            seen[i] = seen[i] || line.find(texts.absent[i]) != std::string::npos;
    }
    std::vector<std::string> faults;
    if (found < texts.in_order.size())
        faults.push_back("missing (or out of order): \"" + texts.in_order[found] + "\"");
    for (size_t i = 0; i < texts.absent.size(); i++)
        if (seen[i])
            faults.push_back("unexpected: \"" + texts.absent[i] + "\"");
    return faults;
}

}  // namespace vekdemo
