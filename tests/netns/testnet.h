#pragma once
// The private test network that the testnet launcher builds and the tests look up. The
// launcher writes its hosts file from HostsFile(), so names and addresses here are exactly
// what the resolver inside the namespace knows.
//
//   10.0.0.1  testserver        the server's host
//   10.0.0.5  alpha
//   10.0.0.6  (no entry)        every look-up of it fails at once
//   10.0.0.7  LongName250()     official name; LongName255() is an alias of it
//   10.0.0.8  LongName300()     an official name longer than any text the system keeps
//   0.0.0.0   ZeroAddressName   a name whose address is 0.0.0.0
//
// All five 10.0.0.x addresses are on lo (each /32), besides 127.0.0.1; the UTS host name is
// UtsHostName, which has no hosts entry. Inside, the environment holds VASKORA_TESTNET=1.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace testnet {

inline constexpr std::string_view EnvironmentFlag = "VASKORA_TESTNET";

inline constexpr std::string_view ServerName = "testserver";
inline constexpr std::string_view ServerAddress = "10.0.0.1";
inline constexpr std::string_view AlphaName = "alpha";
inline constexpr std::string_view AlphaAddress = "10.0.0.5";
inline constexpr std::string_view NoEntryAddress = "10.0.0.6";
inline constexpr std::string_view LongNameAddress = "10.0.0.7";
inline constexpr std::string_view OverlongNameAddress = "10.0.0.8";
inline constexpr std::string_view ZeroAddressName = "nowhere";
inline constexpr std::string_view UtsHostName = "testhost";

// Every address the launcher puts on lo beside 127.0.0.1.
inline constexpr std::array<std::string_view, 5> LoopbackAddresses = {
    ServerAddress, AlphaAddress, NoEntryAddress, LongNameAddress, OverlongNameAddress};

// A host name of exactly `length` characters (length >= 8) that starts with `tag` and a
// dot: lower-case letters in labels of at most 50, so that every resolver takes it.
inline std::string LongName(std::size_t length, std::string_view tag) {
    constexpr std::size_t LabelChars = 50;
    std::string name(tag);
    name += '.';
    std::size_t label = 0;
    while (name.size() < length) {
        const bool last = name.size() + 1 == length;
        if (label == LabelChars && !last) {
            name += '.';
            label = 0;
        } else {
            name += static_cast<char>('a' + name.size() % 26);
            ++label;
        }
    }
    return name;
}

inline std::string LongName250() { return LongName(250, "long250"); }
inline std::string LongName255() { return LongName(255, "long255"); }
inline std::string LongName300() { return LongName(300, "long300"); }

// The hosts file of the test network.
inline std::string HostsFile() {
    std::string text = "127.0.0.1 localhost\n";
    text += std::string(ServerAddress) + ' ' + std::string(ServerName) + '\n';
    text += std::string(AlphaAddress) + ' ' + std::string(AlphaName) + '\n';
    text += std::string(LongNameAddress) + ' ' + LongName250() + ' ' + LongName255() + '\n';
    text += std::string(OverlongNameAddress) + ' ' + LongName300() + '\n';
    text += "0.0.0.0 " + std::string(ZeroAddressName) + '\n';
    return text;
}

}  // namespace testnet
