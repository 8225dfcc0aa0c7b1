// One input for the recording fuzzer and its replay driver: a candidate recording file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// Reads the input as a recording (gaugebench/recording.h) twice: as replay reads it, and with
// the checksum left unchecked, so that mutations reach the header's JSON, the chunks'
// inflation and every event's decoding. Each refusal must be one line saying the file is not
// a recording, is cut short, corrupted or of another version; a recording that reads must
// read again the same after it is written anew. Returns 0; a crash, hang, sanitizer report or
// broken promise (an abort naming it) is the finding.
int runRecordingInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
