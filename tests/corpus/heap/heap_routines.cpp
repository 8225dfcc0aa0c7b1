// Heap misuse in C++, one routine a kind of finding, built with the ordinary runtime (the
// compiler's libstdc++ linked in, its operator new over msvcrt's malloc). Where the module's
// operator new is its own code calling malloc, the bench sees malloc and free only, and a
// mismatched pair of new and free cannot be told apart (HeapNewFreeCpp then shows nothing);
// where the module imports operator new, it can. Each routine is exported by name
// (heap_cpp.def); HeapCleanCpp uses std::vector, std::string and std::unique_ptr soundly.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define ROUTINE extern "C" __declspec(dllexport) int __stdcall

namespace {
struct Sample {
    double value = 0;
    Sample* next = nullptr;
};
volatile int sink;
}  // namespace

// heap overflow: one element past a new[] array
ROUTINE HeapOverflowCpp()
{
    int* p = new int[16];
    static_cast<volatile int*>(p)[16] = 1;  // heap fault
    delete[] p;
    return 0;
}

// heap underflow: the element before a vector's first
ROUTINE HeapUnderflowCpp()
{
    std::vector<int> v(8, 1);
    return (&v[0])[-1];  // heap fault
}

// use after free: a read through a pointer to a deleted object
ROUTINE HeapUseAfterFreeCpp()
{
    Sample* s = new Sample{2.5};
    delete s;
    return static_cast<int>(static_cast<volatile Sample*>(s)->value);  // heap fault
}

// use after free: an element pointer kept across a vector's growth (its storage moved)
ROUTINE HeapStaleElementCpp()
{
    std::vector<int> v{1, 2, 3};
    int* first = &v[0];
    for (int i = 0; i < 100; ++i) v.push_back(i);
    *static_cast<volatile int*>(first) = 4;  // heap fault
    return static_cast<int>(v.size());
}

// double free: two owners delete one object
ROUTINE HeapDoubleDeleteCpp()
{
    Sample* s = new Sample;
    delete s;
    delete s;  // heap fault
    return 0;
}

// mismatched allocator: delete of a malloc block, and delete of a new[] array
ROUTINE HeapDeleteMallocCpp()
{
    Sample* s = static_cast<Sample*>(std::malloc(sizeof(Sample)));
    delete s;  // heap fault
    return 0;
}
ROUTINE HeapDeleteArrayCpp()
{
    Sample* s = new Sample[4];
    delete s;  // heap fault
    return 0;
}
ROUTINE HeapNewFreeCpp()
{
    Sample* s = new Sample;
    std::free(s);  // heap fault
    return 0;
}

// free of a pointer into the middle of a block: delete of an element of an array
ROUTINE HeapDeleteInsideCpp()
{
    Sample* s = new Sample[4];
    delete &s[2];  // heap fault
    return 0;
}

// heap blocks left at unload: a list whose head the module drops; its tail is reachable
// only through the lost head (indirectly lost). The head passes through a volatile
// variable, so that the compiler keeps the stores that link the list.
Sample* volatile forgotten;
ROUTINE HeapLostListCpp()
{
    Sample* head = new Sample;
    head->next = new Sample;
    head->next->next = new Sample;
    forgotten = head;
    forgotten = nullptr;
    sink = static_cast<int>(head->value);
    return 0;
}

// no finding
ROUTINE HeapCleanCpp()
{
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("gauge number " + std::to_string(i));
    auto sample = std::make_unique<Sample>();
    sample->next = new Sample{1.0};
    int total = static_cast<int>(sample->next->value);
    delete sample->next;
    for (const auto& n : names) total += static_cast<int>(n.size());
    return total;
}
