// Reading and writing the emulated CPU's registers, for the files of the cpu layer. Private to
// the layer.
#pragma once

#include <cstdint>

#include <unicorn/unicorn.h>

namespace gaugebench {

inline uint32_t reg(uc_engine* uc, int r)
{
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
}
inline void setReg(uc_engine* uc, int r, uint32_t v) { uc_reg_write(uc, r, &v); }

}  // namespace gaugebench
