// Reading and writing the emulated CPU's registers, for the files of the cpu layer. Private to
// the layer.
#pragma once

#include <cstdint>

#include <unicorn/unicorn.h>

#include "gaugebench/debug_hooks.h"

namespace gaugebench {

inline uint32_t reg(uc_engine* uc, int r)
{
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
}
inline void setReg(uc_engine* uc, int r, uint32_t v) { uc_reg_write(uc, r, &v); }

// Every register a debugger shows, of the CPU `uc` (debugger.cpp), and all of them set again
// (with the segment registers through the descriptor table when `segments`): what a
// machine's past holds at each crossing into module code.
DebugRegisters readDebugRegisters(uc_engine* uc);
void writeDebugRegisters(uc_engine* uc, const DebugRegisters& r, bool segments);

}  // namespace gaugebench
