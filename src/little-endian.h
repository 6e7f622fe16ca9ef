// Little-endian integers of 1 to 4 bytes, as the system keeps them in an
// attribute's value (a POSIX ACL) or a security descriptor (a DACL). Pure
// code.
#pragma once

#include <cstdint>

inline std::uint32_t read_le(const unsigned char* bytes, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

inline void write_le(std::uint32_t value, unsigned char* bytes, int size) {
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(value >> 8 * i);
}
