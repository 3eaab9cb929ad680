// CommandWords over argument vectors made of the input (NUL bytes split the arguments).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/process.h"

namespace {

// The cast keeps bytes from 128 up above 32; where char is signed they would be negative and pass
// for breaks.
bool IsBreak(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

// The maximal runs of characters above 32, argument by argument.
std::vector<std::string> Reference(const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    for (const std::string& argument : arguments) {
        std::string word;
        for (const char c : argument) {
            if (IsBreak(c)) {
                if (!word.empty()) {
                    words.push_back(word);
                }
                word.clear();
            } else {
                word += c;
            }
        }
        // A word still open at the end of its argument is closed here, so a word never runs on
        // into the next argument.
        if (!word.empty()) {
            words.push_back(word);
        }
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    while (!rest.empty()) {
        // Two NULs in a row give an empty argument, a single one at the end does not: "a", NUL,
        // NUL, "b" becomes "a", "" and "b", while "a", NUL is just "a".
        const std::size_t cut = rest.find('\0');
        arguments.emplace_back(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    std::vector<const char*> argv{"orvend"};
    // The pointers lead into the strings of arguments, which must not grow or change from here on.
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);

    // The count leaves out the closing null pointer, as main's argc does.
    const std::vector<std::string> words = CommandWords(static_cast<int>(argv.size() - 1), argv.data());
    for (const std::string& word : words) {
        FUZZ_CHECK(!word.empty());
        for (const char c : word) {
            FUZZ_CHECK(!IsBreak(c));
        }
    }
    FUZZ_CHECK(words == Reference(arguments));
    // The program name is never a word.
    FUZZ_CHECK(CommandWords(1, argv.data()).empty());
    return 0;
}
