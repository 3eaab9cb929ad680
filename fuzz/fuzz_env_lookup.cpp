// EnvLookup over environments made of the input: the first byte splits name from entries,
// NUL bytes split the entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/process.h"

namespace {

constexpr std::size_t MaxValueChars = 255;

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The first entry whose text before its first "=" equals name, ignoring the case of A-Z.
// A name that itself holds "=" can still match an entry directly before that entry's "=".
std::string Reference(const std::vector<std::string>& entries, std::string_view name) {
    for (const std::string& entry : entries) {
        if (entry.size() > name.size() && entry[name.size()] == '=' &&
            SameName(std::string_view(entry).substr(0, name.size()), name)) {
            return entry.substr(name.size() + 1, MaxValueChars);
        }
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t name_end = input.find('\n');
    const std::string name(input.substr(0, name_end));
    std::vector<std::string> entries;
    if (name_end != std::string_view::npos) {
        std::string_view rest = input.substr(name_end + 1);
        while (!rest.empty()) {
            const std::size_t cut = rest.find('\0');
            entries.emplace_back(rest.substr(0, cut));
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        }
    }
    std::vector<const char*> list;
    for (const std::string& entry : entries) {
        list.push_back(entry.c_str());
    }
    list.push_back(nullptr);

    // The name as the programs pass it holds no NUL; cut it where the C texts would.
    const std::string c_name(name.c_str());
    const std::string got = EnvLookup(list.data(), c_name);
    FUZZ_CHECK(got.size() <= MaxValueChars);
    std::vector<std::string> c_entries;
    for (const std::string& entry : entries) {
        c_entries.emplace_back(entry.c_str());
    }
    FUZZ_CHECK(got == Reference(c_entries, c_name));
    // An empty list, and no list at all, give the empty text.
    FUZZ_CHECK(EnvLookup(list.data() + entries.size(), c_name).empty());
    FUZZ_CHECK(EnvLookup(nullptr, c_name).empty());
    return 0;
}
