#include "server/request_line.h"

#include <array>
#include <charconv>
#include <cstring>

#include "protocol/text.h"

namespace {

// name, " (", address, ")" in at most 255 characters. Only the name gives way: a caller
// that chose a long reverse name must not push its address out of the log.
std::string NameWithAddress(std::string_view name, std::string_view address) {
    const std::size_t addressChars = address.size() + 3;  // " (" and ")"
    const std::size_t nameRoom = addressChars < MaxTextChars ? MaxTextChars - addressChars : 0;
    std::string text(name.substr(0, nameRoom));
    text += " (";
    text += address;
    text += ')';
    return CutText(text);
}

}  // namespace

std::string HostText(std::string_view name, const std::uint32_t& address) {
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &address, octets.size());
    std::string dotted;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) {
            dotted += '.';
        }
        dotted += static_cast<char>('0' + octets[i] / 100);
        dotted += static_cast<char>('0' + octets[i] / 10 % 10);
        dotted += static_cast<char>('0' + octets[i] % 10);
    }
    return NameWithAddress(name, dotted);
}

namespace {

constexpr std::size_t Ipv6Groups = 8;
constexpr std::size_t MappedIpv4Start = 12;
constexpr std::size_t MappedMarkStart = 10;
constexpr std::uint8_t MappedMarkByte = 0xFF;
constexpr std::size_t ShortestZeroRunGroups = 2;

bool IsMapped(const std::array<std::uint8_t, 16>& address) {
    for (std::size_t i = 0; i < MappedMarkStart; ++i) {
        if (address[i] != 0) {
            return false;
        }
    }
    return address[MappedMarkStart] == MappedMarkByte && address[MappedMarkStart + 1] == MappedMarkByte;
}

void AppendHexGroup(std::string& text, std::uint16_t group) {
    std::array<char, 4> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), group, 16);
    text.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// The address in the canonical form of RFC 5952.
std::string CanonicalIpv6(const std::array<std::uint8_t, 16>& address) {
    if (IsMapped(address)) {
        std::string text = "::ffff:";
        for (std::size_t i = MappedIpv4Start; i < address.size(); ++i) {
            if (i > MappedIpv4Start) {
                text += '.';
            }
            text += DecimalText(address[i]);
        }
        return text;
    }
    std::array<std::uint16_t, Ipv6Groups> groups{};
    for (std::size_t i = 0; i < Ipv6Groups; ++i) {
        groups[i] = static_cast<std::uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);
    }
    // The first of the longest runs of zero groups; a single zero group stays as "0".
    std::size_t runStart = Ipv6Groups;
    std::size_t runLength = 0;
    for (std::size_t i = 0; i < Ipv6Groups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < Ipv6Groups && groups[end] == 0) {
            ++end;
        }
        if (end - i > runLength) {
            runStart = i;
            runLength = end - i;
        }
        i = end;
    }
    if (runLength < ShortestZeroRunGroups) {
        runStart = Ipv6Groups;
        runLength = 0;
    }
    std::string text;
    for (std::size_t i = 0; i < Ipv6Groups; ++i) {
        if (i == runStart) {
            text += "::";
            i += runLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        AppendHexGroup(text, groups[i]);
    }
    return text;
}

}  // namespace

std::string HostText6(std::string_view name, const std::array<std::uint8_t, 16>& address) {
    return NameWithAddress(name, CanonicalIpv6(address));
}

std::string DecimalText(std::int64_t value, std::size_t width) {
    std::array<char, 24> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    const std::size_t length = static_cast<std::size_t>(end - digits.data());
    std::string text;
    if (length < width) {
        text.assign(width - length, ' ');
    }
    text.append(digits.data(), length);
    return text;
}
