/* The emulator's table of translated blocks, sized to a gauge module (cmake/LinkedLibraries.cmake
 * links the engine with its calls of qht_init landing here).
 *
 * Each engine starts its table of translated blocks at room for 32,768 blocks: 512 KiB, cleared
 * at once, so resident from the engine's start, in every loaded module. A gauge module's code
 * translates to a few hundred blocks, and the table grows by itself (it is made resizable) when
 * more are added; so it starts at room for 1,024 (16 KiB). Its declaration is the engine's own
 * (unicorn 2.0.1's util/qht.h), which the build checks the version of before linking this. */
#include <stddef.h>

struct qht;
typedef int (*qht_cmp_func_t)(const void* a, const void* b);

void __real_qht_init(struct qht* ht, qht_cmp_func_t cmp, size_t n_elems, unsigned int mode);
void __wrap_qht_init(struct qht* ht, qht_cmp_func_t cmp, size_t n_elems, unsigned int mode);

enum { kGaugeModuleBlocks = 1024 };

void __wrap_qht_init(struct qht* ht, qht_cmp_func_t cmp, size_t n_elems, unsigned int mode)
{
    __real_qht_init(ht, cmp, n_elems < kGaugeModuleBlocks ? n_elems : kGaugeModuleBlocks, mode);
}
