// One input for the request fuzzer and its replay driver: the bytes a client sends on one
// connection to the live panel server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// Judges the input as the server's door judges a connection's first head, and checks that
// the judgement is one a connection can live with: every prefix is either still incomplete
// or has the whole input's verdict, and a complete verdict is reached within the head bound.
// Then splits it into requests as the door does, arriving whole and a byte at a time: both
// hand on the same bytes, count the same requests and end in the same refusal.
// Returns 0; an abort or a sanitizer report is the finding.
int runRequestInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
