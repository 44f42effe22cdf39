// The entry every fuzz target defines. libFuzzer calls it with each input it
// makes; the replay main (replay_main.cpp) calls it with each file of a seed
// corpus, so the normal build runs the same code as a ctest case.
//
// A target returns 0 and must not crash, leak, hang, throw or trip a
// sanitizer on any input.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
