#pragma once

#include <cstddef>
#include <cstdint>

namespace tavolin::audio_bridge_fields
{
// The header lives in memory another process writes: every field is one aligned access, made
// atomic with the compiler's builtins (std::atomic cannot be placed over foreign memory).
template <typename Type>
inline Type load (const std::uint8_t* header, std::size_t offset) noexcept
{
    return __atomic_load_n (reinterpret_cast<const Type*> (header + offset), __ATOMIC_ACQUIRE);
}

template <typename Type>
inline void store (std::uint8_t* header, std::size_t offset, Type value) noexcept
{
    __atomic_store_n (reinterpret_cast<Type*> (header + offset), value, __ATOMIC_RELEASE);
}

template <typename Type>
inline void add (std::uint8_t* header, std::size_t offset, Type value) noexcept
{
    __atomic_fetch_add (reinterpret_cast<Type*> (header + offset), value, __ATOMIC_ACQ_REL);
}

inline void setBits (std::uint8_t* header, std::size_t offset, std::uint32_t bits) noexcept
{
    __atomic_fetch_or (reinterpret_cast<std::uint32_t*> (header + offset), bits, __ATOMIC_ACQ_REL);
}

inline void clearBits (std::uint8_t* header, std::size_t offset, std::uint32_t bits) noexcept
{
    __atomic_fetch_and (reinterpret_cast<std::uint32_t*> (header + offset), ~bits, __ATOMIC_ACQ_REL);
}
}
