// One input for the request-line fuzzer and its replay driver: the first bytes of a
// connection to the live panel server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// Judges the input as the server's door judges a connection's first bytes, and checks that
// the judgement is one a connection can live with: every prefix is either still incomplete
// or has the whole input's verdict, and a complete verdict is reached within the head bound.
// Returns 0; an abort or a sanitizer report is the finding.
int runRequestInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
