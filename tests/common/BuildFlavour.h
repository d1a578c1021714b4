// How this test binary was built, for the bounds and expectations that
// depend on it: sanitizers slow every thread down and add threads of their
// own; under an emulator (the cross build's qemu) everything runs several
// times slower and the process's memory and threads include the emulator's.
#pragma once

namespace testcommon
{

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

// MQTT_UNDER_EMULATOR comes from the build (tests/CMakeLists.txt) when
// CMAKE_CROSSCOMPILING_EMULATOR is set.
#if defined(MQTT_UNDER_EMULATOR)
constexpr bool kEmulated = true;
#else
constexpr bool kEmulated = false;
#endif

} // namespace testcommon
