/* Heap misuse in C, one routine a kind of finding, built with the ordinary C runtime (its
 * malloc, free, realloc, memcpy and strcpy come from msvcrt.dll, HeapAlloc from
 * KERNEL32.dll). Each routine is exported by name (heap_c.def); a test calls it and expects
 * the finding named above it, at the line marked `heap fault`. HeapCleanC allocates, uses
 * and frees everything: no finding. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define ROUTINE __declspec(dllexport) int __stdcall

static volatile char sink;

/* heap overflow: a write 8 bytes past the end of a 64-byte block */
ROUTINE HeapOverflowWriteC(void)
{
    char* p = malloc(64);
    ((volatile char*)p)[72] = 1; /* heap fault */
    free(p);
    return 0;
}

/* heap overflow: a read just past the end */
ROUTINE HeapOverflowReadC(void)
{
    int* p = malloc(16 * sizeof(int));
    int v = ((volatile int*)p)[16]; /* heap fault */
    free(p);
    return v;
}

/* heap underflow: a write just before the start */
ROUTINE HeapUnderflowWriteC(void)
{
    int* p = malloc(40);
    ((volatile int*)p)[-1] = 7; /* heap fault */
    free(p);
    return 0;
}

/* heap underflow: a read behind the block, by a loop counting down one step too far */
ROUTINE HeapUnderflowReadC(void)
{
    volatile unsigned char* p = malloc(32);
    int sum = 0;
    for (int i = 0; i < 32; ++i) p[i] = (unsigned char)i;
    for (int i = 31; i >= -1; --i) sum += p[i]; /* heap fault */
    free((void*)p);
    return sum;
}

/* heap overflow by memcpy: 80 bytes into a block of 64 */
ROUTINE HeapMemcpyOverflowC(void)
{
    static const char text[80] = "eighty bytes of text, copied into a block of sixty-four";
    char* p = malloc(64);
    memcpy(p, text, sizeof text); /* heap fault */
    sink = p[0];
    free(p);
    return 0;
}

/* heap overflow by strcpy: the terminating zero not counted */
ROUTINE HeapStrcpyOverflowC(void)
{
    const char* name = "altimeter";
    char* p = malloc(strlen(name));
    strcpy(p, name); /* heap fault */
    sink = p[0];
    free(p);
    return 0;
}

/* heap underflow by memcpy: a copy that starts before the block */
ROUTINE HeapMemcpyUnderflowC(void)
{
    char buffer[16] = "sixteen bytes..";
    char* p = malloc(16);
    memcpy(p - 4, buffer, 8); /* heap fault */
    free(p);
    return 0;
}

/* use after free: a read */
ROUTINE HeapUseAfterFreeReadC(void)
{
    int* p = malloc(32);
    p[2] = 5;
    free(p);
    return ((volatile int*)p)[2]; /* heap fault */
}

/* use after free: a write */
ROUTINE HeapUseAfterFreeWriteC(void)
{
    int* p = malloc(32);
    free(p);
    ((volatile int*)p)[7] = 5; /* heap fault */
    return 0;
}

/* use of a pointer realloc moved */
ROUTINE HeapReallocStaleC(void)
{
    int* p = malloc(4 * sizeof(int));
    int* q;
    p[0] = 1;
    q = realloc(p, 256 * sizeof(int));
    ((volatile int*)p)[1] = 2; /* heap fault */
    free(q);
    return 0;
}

/* double free */
ROUTINE HeapDoubleFreeC(void)
{
    void* p = malloc(48);
    free(p);
    free(p); /* heap fault */
    return 0;
}

/* free of a pointer into the middle of a block */
ROUTINE HeapFreeInsideC(void)
{
    char* p = malloc(48);
    free(p + 16); /* heap fault */
    return 0;
}

/* free of a stack address */
ROUTINE HeapFreeStackC(void)
{
    char local[16];
    local[0] = 1;
    free(local); /* heap fault */
    return local[0];
}

/* mismatched allocator: free of a HeapAlloc block */
ROUTINE HeapMismatchC(void)
{
    void* p = HeapAlloc(GetProcessHeap(), 0, 24);
    free(p); /* heap fault */
    return 0;
}

/* HeapFree on a heap the block is not of */
ROUTINE HeapOtherHeapC(void)
{
    HANDLE mine = HeapCreate(0, 0, 0);
    void* p = HeapAlloc(mine, 0, 24);
    HeapFree(GetProcessHeap(), 0, p); /* heap fault */
    HeapDestroy(mine);
    return 0;
}

/* _msize of a pointer into a block */
ROUTINE HeapSizeInsideC(void)
{
    char* p = malloc(24);
    size_t n = _msize(p + 8); /* heap fault */
    free(p);
    return (int)n;
}

/* read of never-written heap bytes (a warning): a field the code never set */
ROUTINE HeapUninitialisedReadC(void)
{
    struct Reading { int valid; int value; }* r = malloc(sizeof *r);
    int v;
    r->valid = 1;
    v = ((volatile struct Reading*)r)->value; /* heap fault */
    free(r);
    return v;
}

/* heap blocks left at unload: a cache filled once, never freed; the second block hangs off
 * the first only (indirectly lost once the module forgets the first). The pointers pass
 * through volatile variables, so that the compiler keeps every allocation. */
static void* volatile cache;
static void* volatile forgotten;
ROUTINE HeapLeftAtUnloadC(void)
{
    void** chain = malloc(2 * sizeof(void*));
    chain[0] = malloc(100); /* reachable only through chain */
    chain[1] = 0;
    forgotten = chain;
    forgotten = 0;          /* chain: definitely lost */
    cache = malloc(64);     /* still reachable: the module keeps it */
    return 0;
}

/* no finding: everything allocated is used within bounds and freed once */
ROUTINE HeapCleanC(void)
{
    char* text = malloc(32);
    int* numbers = calloc(8, sizeof(int));
    HANDLE heap = HeapCreate(0, 0, 0);
    int* more = HeapAlloc(heap, HEAP_ZERO_MEMORY, 64);
    int sum = 0;
    strcpy(text, "clean");
    numbers = realloc(numbers, 16 * sizeof(int));
    for (int i = 0; i < 16; ++i) numbers[i] = i;
    for (int i = 0; i < 16; ++i) sum += numbers[i] + more[i];
    sum += (int)strlen(text);
    HeapFree(heap, 0, more);
    HeapDestroy(heap);
    free(numbers);
    free(text);
    return sum;
}
