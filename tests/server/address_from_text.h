#pragma once
// The address a case writes as text: IPv6 when it holds a colon, else dotted IPv4. A text
// that is neither fails the test that gave it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "socket/address.h"

inline NetAddress Address(const std::string& text) {
    NetAddress address;
    address.family = text.find(':') != std::string::npos ? AddressFamilyInet6 : AddressFamilyInet;
    EXPECT_EQ(inet_pton(address.family, text.c_str(), address.bytes.data()), 1) << text;
    return address;
}
