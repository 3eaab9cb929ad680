// The identification strings must survive optimisation and --gc-sections in the shipped
// programs: a search of the program file for "@(#)" is how they are found.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<char> ReadBinary(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The bytes of the sections loaded into memory: debug information holds copies of the
// strings too, and those are not what ships in a stripped program.
std::string LoadedBytes(const std::vector<char>& image) {
    std::string loaded;
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        return loaded;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        const std::size_t at = header.e_shoff + i * sizeof section;
        if (at + sizeof section > image.size()) {
            break;
        }
        std::memcpy(&section, image.data() + at, sizeof section);
        if ((section.sh_flags & SHF_ALLOC) != 0 && section.sh_type == SHT_PROGBITS &&
            section.sh_offset + section.sh_size <= image.size()) {
            loaded.append(image.data() + section.sh_offset, section.sh_size);
        }
    }
    return loaded;
}

// Each text must be stored with its closing NUL.
void ExpectHolds(const std::string& loaded, const std::vector<std::string>& texts) {
    ASSERT_FALSE(loaded.empty()) << "no loaded sections read";
    for (const std::string& text : texts) {
        EXPECT_NE(loaded.find(text + '\0'), std::string::npos) << "missing: " << text;
    }
}

const std::vector<std::string> LibraryTexts = {
    "@(#)date-time-routines unit",
    "@(#)u_datetime Version 00.90 - 10.10.96",
    "@(#)socket interface unit for IBM TCP/IP",
    "@(#)socket Version 00.91 - 02.11.95",
    "@(#)import interface unit for IBM TCP/IP tcp32dll.dll",
    "@(#)ibmTCP32 Version 00.92 - 02.11.95",
    "@(#)import interface unit for IBM TCP/IP so32dll.dll",
    "@(#)ibmso32dll Version 00.91 - 02.11.95",
};

}  // namespace

TEST(Identification, ServerHoldsItsOwnAndItsModulesStrings) {
    const std::string loaded = LoadedBytes(ReadBinary(VASKORAD_PATH));
    ExpectHolds(loaded, {"@(#)time server for OS/2", "@(#)vaskorad Version 0.90 - 10.10.96"});
    ExpectHolds(loaded, LibraryTexts);
}

TEST(Identification, ClientHoldsItsOwnAndItsModulesStrings) {
    const std::string loaded = LoadedBytes(ReadBinary(ORVEND_PATH));
    ExpectHolds(loaded, {"@(#)remote date via vaskorad on Port 10037",
                         "@(#)orvend for OS/2  Version 00.90 - 10.10.96"});
    ExpectHolds(loaded, LibraryTexts);
}

TEST(Identification, EveryProgramHasAnAuthorshipLinePerModule) {
    for (const char* path : {VASKORAD_PATH, ORVEND_PATH}) {
        const std::string loaded = LoadedBytes(ReadBinary(path));
        std::size_t marks = 0;
        for (std::size_t at = loaded.find("@(#)"); at != std::string::npos; at = loaded.find("@(#)", at + 1)) {
            ++marks;
        }
        // program, u_datetime, socket, ibmTCP32, ibmso32dll: three each.
        EXPECT_GE(marks, 15u) << path;
    }
}
