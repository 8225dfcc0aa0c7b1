// The tables of the platform: one list per DLL, one line a function, as the DLL's header
// declares it (mingw-w64's winbase.h, stdio.h ... give the parameters):
//
//   FN(name, convention, result, parameters...)  a function with its behaviour (a member of
//                                                 PlatformProvider of the same name)
//   CB(name, convention, result, parameters...)  the same, one that may call module code back
//   VA(name, result, fixed parameters...)        a variadic function (the caller cleans up):
//                                                 its behaviour reads the rest of the slots
//   NO(name, convention, result, parameters...)  declared, no behaviour: a call is a fault
//                                                 that names it
//   DATA(name, bytes)                            an import of data: its address
//
// A parameter's stack slots follow from its type (a pointer is one, a double or a 64-bit
// integer two); the system's functions clean up their own arguments (Stdcall), the runtime's
// leave them to the caller (Cdecl). The types are the platform's, seen from the host: every
// pointer a Guest address, every integer of its width on the platform (a long is 32 bits).
#pragma once

#include <cstdint>

namespace gaugebench::win {

using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using SIZE_T = std::uint32_t;  // size_t on the platform
using HANDLE = std::uint32_t;  // a handle's value (never dereferenced by the host)
using HMODULE = std::uint32_t;
using HWND = std::uint32_t;
using HRSRC = std::uint32_t;
using HGLOBAL = std::uint32_t;
using HLOCAL = std::uint32_t;
using WCHAR = char16_t;
using INT64 = std::int64_t;
using UINT64 = std::uint64_t;
using FILEHANDLE = std::int32_t;  // the runtime's file descriptor
// Structures the host fills in or reads field by field (their layout is in the behaviour).
struct FILETIME;
struct SYSTEMTIME;
struct CRITICAL_SECTION;
struct SLIST_HEADER;
struct MEMORY_BASIC_INFORMATION;
struct OSVERSIONINFOA;
struct OSVERSIONINFOW;
struct CPINFO;
struct SYSTEM_INFO;
struct TIME_ZONE_INFORMATION;
struct CrtFile;  // the runtime's FILE
struct Lconv;
struct TimeT;    // the runtime's time_t (32 bits in msvcrt.dll)
struct Tm;
using Procedure = void*;  // a function pointer

}  // namespace gaugebench::win

// KERNEL32.dll
#define GAUGEBENCH_KERNEL32(FN, CB, VA, NO, DATA)                                                                  \
    FN(GetLastError, Stdcall, DWORD)                                                                               \
    FN(SetLastError, Stdcall, void, DWORD error)                                                                   \
    FN(GetTickCount, Stdcall, DWORD)                                                                               \
    FN(GetTickCount64, Stdcall, UINT64)                                                                            \
    FN(QueryPerformanceCounter, Stdcall, BOOL, INT64* counter)                                                     \
    FN(QueryPerformanceFrequency, Stdcall, BOOL, INT64* frequency)                                                 \
    FN(GetSystemTimeAsFileTime, Stdcall, void, FILETIME* time)                                                     \
    FN(GetSystemTime, Stdcall, void, SYSTEMTIME* time)                                                             \
    FN(GetLocalTime, Stdcall, void, SYSTEMTIME* time)                                                              \
    FN(GetTimeZoneInformation, Stdcall, DWORD, TIME_ZONE_INFORMATION* zone)                                        \
    FN(Sleep, Stdcall, void, DWORD milliseconds)                                                                   \
    FN(GetCurrentProcessId, Stdcall, DWORD)                                                                        \
    FN(GetCurrentThreadId, Stdcall, DWORD)                                                                         \
    FN(GetCurrentProcess, Stdcall, HANDLE)                                                                         \
    FN(GetCurrentThread, Stdcall, HANDLE)                                                                          \
    FN(IsProcessorFeaturePresent, Stdcall, BOOL, DWORD feature)                                                    \
    FN(IsDebuggerPresent, Stdcall, BOOL)                                                                           \
    FN(GetSystemInfo, Stdcall, void, SYSTEM_INFO* info)                                                            \
    FN(InitializeSListHead, Stdcall, void, SLIST_HEADER* head)                                                     \
    FN(EncodePointer, Stdcall, void*, void* pointer)                                                               \
    FN(DecodePointer, Stdcall, void*, void* pointer)                                                               \
    FN(SetUnhandledExceptionFilter, Stdcall, Procedure, Procedure filter)                                          \
    FN(DisableThreadLibraryCalls, Stdcall, BOOL, HMODULE module)                                                   \
    FN(InitializeCriticalSection, Stdcall, void, CRITICAL_SECTION* section)                                        \
    FN(InitializeCriticalSectionAndSpinCount, Stdcall, BOOL, CRITICAL_SECTION* section, DWORD spinCount)           \
    FN(InitializeCriticalSectionEx, Stdcall, BOOL, CRITICAL_SECTION* section, DWORD spinCount, DWORD flags)        \
    FN(EnterCriticalSection, Stdcall, void, CRITICAL_SECTION* section)                                             \
    FN(TryEnterCriticalSection, Stdcall, BOOL, CRITICAL_SECTION* section)                                          \
    FN(LeaveCriticalSection, Stdcall, void, CRITICAL_SECTION* section)                                             \
    FN(DeleteCriticalSection, Stdcall, void, CRITICAL_SECTION* section)                                            \
    FN(InterlockedIncrement, Stdcall, LONG, LONG* addend)                                                          \
    FN(InterlockedDecrement, Stdcall, LONG, LONG* addend)                                                          \
    FN(InterlockedExchange, Stdcall, LONG, LONG* target, LONG value)                                               \
    FN(InterlockedExchangeAdd, Stdcall, LONG, LONG* addend, LONG value)                                            \
    FN(InterlockedCompareExchange, Stdcall, LONG, LONG* destination, LONG exchange, LONG comparand)                \
    FN(TlsAlloc, Stdcall, DWORD)                                                                                   \
    FN(TlsFree, Stdcall, BOOL, DWORD index)                                                                        \
    FN(TlsGetValue, Stdcall, void*, DWORD index)                                                                   \
    FN(TlsSetValue, Stdcall, BOOL, DWORD index, void* value)                                                       \
    FN(FlsAlloc, Stdcall, DWORD, Procedure callback)                                                               \
    FN(FlsFree, Stdcall, BOOL, DWORD index)                                                                        \
    FN(FlsGetValue, Stdcall, void*, DWORD index)                                                                   \
    FN(FlsSetValue, Stdcall, BOOL, DWORD index, void* value)                                                       \
    FN(CreateSemaphoreA, Stdcall, HANDLE, void* security, LONG initial, LONG maximum, const char* name)            \
    FN(CreateSemaphoreW, Stdcall, HANDLE, void* security, LONG initial, LONG maximum, const WCHAR* name)           \
    FN(ReleaseSemaphore, Stdcall, BOOL, HANDLE semaphore, LONG count, LONG* previous)                              \
    FN(WaitForSingleObject, Stdcall, DWORD, HANDLE handle, DWORD milliseconds)                                     \
    FN(GetModuleHandleA, Stdcall, HMODULE, const char* name)                                                       \
    FN(GetModuleHandleW, Stdcall, HMODULE, const WCHAR* name)                                                      \
    FN(GetModuleHandleExA, Stdcall, BOOL, DWORD flags, const char* name, HMODULE* module)                          \
    FN(GetModuleHandleExW, Stdcall, BOOL, DWORD flags, const WCHAR* name, HMODULE* module)                         \
    FN(GetModuleFileNameA, Stdcall, DWORD, HMODULE module, char* buffer, DWORD size)                               \
    FN(GetModuleFileNameW, Stdcall, DWORD, HMODULE module, WCHAR* buffer, DWORD size)                              \
    FN(GetProcAddress, Stdcall, Procedure, HMODULE module, const char* name)                                       \
    CB(LoadLibraryA, Stdcall, HMODULE, const char* name)                                                           \
    CB(LoadLibraryW, Stdcall, HMODULE, const WCHAR* name)                                                          \
    CB(LoadLibraryExA, Stdcall, HMODULE, const char* name, HANDLE file, DWORD flags)                               \
    CB(LoadLibraryExW, Stdcall, HMODULE, const WCHAR* name, HANDLE file, DWORD flags)                              \
    CB(FreeLibrary, Stdcall, BOOL, HMODULE module)                                                                 \
    FN(GetVersion, Stdcall, DWORD)                                                                                 \
    FN(GetVersionExA, Stdcall, BOOL, OSVERSIONINFOA* info)                                                         \
    FN(GetVersionExW, Stdcall, BOOL, OSVERSIONINFOW* info)                                                         \
    FN(OutputDebugStringA, Stdcall, void, const char* text)                                                        \
    FN(OutputDebugStringW, Stdcall, void, const WCHAR* text)                                                       \
    FN(GetACP, Stdcall, UINT)                                                                                      \
    FN(GetOEMCP, Stdcall, UINT)                                                                                    \
    FN(GetCPInfo, Stdcall, BOOL, UINT codePage, CPINFO* info)                                                      \
    FN(IsDBCSLeadByte, Stdcall, BOOL, BYTE byte)                                                                   \
    FN(IsDBCSLeadByteEx, Stdcall, BOOL, UINT codePage, BYTE byte)                                                  \
    FN(MultiByteToWideChar, Stdcall, int, UINT codePage, DWORD flags, const char* text, int bytes, WCHAR* wide,    \
       int units)                                                                                                  \
    FN(WideCharToMultiByte, Stdcall, int, UINT codePage, DWORD flags, const WCHAR* wide, int units, char* text,    \
       int bytes, const char* defaultChar, BOOL* usedDefault)                                                      \
    FN(VirtualQuery, Stdcall, SIZE_T, const void* address, MEMORY_BASIC_INFORMATION* info, SIZE_T length)          \
    FN(VirtualProtect, Stdcall, BOOL, void* address, SIZE_T size, DWORD protect, DWORD* oldProtect)                \
    NO(VirtualAlloc, Stdcall, void*, void* address, SIZE_T size, DWORD type, DWORD protect)                        \
    NO(VirtualFree, Stdcall, BOOL, void* address, SIZE_T size, DWORD type)                                         \
    FN(GetProcessHeap, Stdcall, HANDLE)                                                                            \
    FN(HeapCreate, Stdcall, HANDLE, DWORD options, SIZE_T initial, SIZE_T maximum)                                 \
    FN(HeapDestroy, Stdcall, BOOL, HANDLE heap)                                                                    \
    FN(HeapAlloc, Stdcall, void*, HANDLE heap, DWORD flags, SIZE_T bytes)                                          \
    FN(HeapReAlloc, Stdcall, void*, HANDLE heap, DWORD flags, void* memory, SIZE_T bytes)                          \
    FN(HeapFree, Stdcall, BOOL, HANDLE heap, DWORD flags, void* memory)                                            \
    FN(HeapSize, Stdcall, SIZE_T, HANDLE heap, DWORD flags, const void* memory)                                    \
    FN(LocalAlloc, Stdcall, HLOCAL, UINT flags, SIZE_T bytes)                                                      \
    FN(LocalFree, Stdcall, HLOCAL, HLOCAL memory)                                                                  \
    FN(CreateFileA, Stdcall, HANDLE, const char* name, DWORD access, DWORD share, void* security, DWORD disposition, \
       DWORD flags, HANDLE templateFile)                                                                           \
    FN(CreateFileW, Stdcall, HANDLE, const WCHAR* name, DWORD access, DWORD share, void* security,                 \
       DWORD disposition, DWORD flags, HANDLE templateFile)                                                        \
    FN(ReadFile, Stdcall, BOOL, HANDLE file, void* buffer, DWORD bytes, DWORD* read, void* overlapped)             \
    FN(WriteFile, Stdcall, BOOL, HANDLE file, const void* buffer, DWORD bytes, DWORD* written, void* overlapped)   \
    FN(GetFileSize, Stdcall, DWORD, HANDLE file, DWORD* high)                                                      \
    FN(GetFileSizeEx, Stdcall, BOOL, HANDLE file, INT64* size)                                                     \
    FN(SetFilePointer, Stdcall, DWORD, HANDLE file, LONG distance, LONG* high, DWORD method)                       \
    FN(GetFileType, Stdcall, DWORD, HANDLE file)                                                                   \
    FN(GetStdHandle, Stdcall, HANDLE, DWORD which)                                                                 \
    FN(CloseHandle, Stdcall, BOOL, HANDLE handle)                                                                  \
    FN(GetFileAttributesA, Stdcall, DWORD, const char* name)                                                       \
    FN(GetFileAttributesW, Stdcall, DWORD, const WCHAR* name)                                                      \
    FN(DeleteFileW, Stdcall, BOOL, const WCHAR* name)                                                              \
    FN(RemoveDirectoryW, Stdcall, BOOL, const WCHAR* name)                                                         \
    FN(MoveFileExW, Stdcall, BOOL, const WCHAR* from, const WCHAR* to, DWORD flags)                                \
    FN(CreateHardLinkW, Stdcall, BOOL, const WCHAR* name, const WCHAR* existing, void* security)                   \
    NO(SetEndOfFile, Stdcall, BOOL, HANDLE file)                                                                   \
    NO(GetFileInformationByHandle, Stdcall, BOOL, HANDLE file, void* info)                                         \
    NO(GetFullPathNameW, Stdcall, DWORD, const WCHAR* name, DWORD size, WCHAR* buffer, WCHAR** part)               \
    NO(GetTempPathW, Stdcall, DWORD, DWORD size, WCHAR* buffer)                                                    \
    NO(GetDiskFreeSpaceExW, Stdcall, BOOL, const WCHAR* root, UINT64* available, UINT64* total, UINT64* free)      \
    NO(GetVolumeInformationW, Stdcall, BOOL, const WCHAR* root, WCHAR* name, DWORD nameSize, DWORD* serial,        \
       DWORD* length, DWORD* flags, WCHAR* system, DWORD systemSize)                                               \
    NO(FindFirstVolumeW, Stdcall, HANDLE, WCHAR* name, DWORD size)                                                 \
    NO(FindNextVolumeW, Stdcall, BOOL, HANDLE find, WCHAR* name, DWORD size)                                       \
    NO(FindVolumeClose, Stdcall, BOOL, HANDLE find)                                                                \
    FN(GetPrivateProfileStringA, Stdcall, DWORD, const char* section, const char* key, const char* fallback,       \
       char* buffer, DWORD size, const char* file)                                                                 \
    FN(GetPrivateProfileIntA, Stdcall, UINT, const char* section, const char* key, int fallback, const char* file) \
    FN(FindResourceA, Stdcall, HRSRC, HMODULE module, const char* name, const char* type)                          \
    FN(LoadResource, Stdcall, HGLOBAL, HMODULE module, HRSRC resource)                                             \
    FN(LockResource, Stdcall, void*, HGLOBAL data)                                                                 \
    FN(SizeofResource, Stdcall, DWORD, HMODULE module, HRSRC resource)                                             \
    FN(FormatMessageA, Stdcall, DWORD, DWORD flags, const void* source, DWORD id, DWORD language, char* buffer,    \
       DWORD size, void* arguments)                                                                                \
    FN(GetEnvironmentVariableA, Stdcall, DWORD, const char* name, char* buffer, DWORD size)                        \
    FN(GetCommandLineA, Stdcall, char*)                                                                            \
    FN(ExitProcess, Stdcall, void, UINT code)                                                                      \
    NO(TerminateProcess, Stdcall, BOOL, HANDLE process, UINT code)                                                 \
    NO(RaiseException, Stdcall, void, DWORD code, DWORD flags, DWORD count, const ULONG* arguments)                \
    NO(CreateThread, Stdcall, HANDLE, void* security, SIZE_T stack, Procedure start, void* parameter, DWORD flags, \
       DWORD* id)

// msvcrt.dll
#define GAUGEBENCH_MSVCRT(FN, CB, VA, NO, DATA)                                                                    \
    /* the runtime's startup and exit */                                                                           \
    CB(_initterm, Cdecl, void, Procedure* begin, Procedure* end)                                                   \
    CB(_initterm_e, Cdecl, int, Procedure* begin, Procedure* end)                                                  \
    FN(_amsg_exit, Cdecl, void, int code)                                                                          \
    FN(_lock, Cdecl, void, int lock)                                                                               \
    FN(_unlock, Cdecl, void, int lock)                                                                             \
    FN(__dllonexit, Cdecl, Procedure, Procedure function, Procedure** begin, Procedure** end)                      \
    FN(_onexit, Cdecl, Procedure, Procedure function)                                                              \
    FN(atexit, Cdecl, int, Procedure function)                                                                     \
    FN(__set_app_type, Cdecl, void, int type)                                                                      \
    FN(__getmainargs, Cdecl, int, int* argc, char*** argv, char*** env, int wildcard, void* startup)               \
    FN(__p__environ, Cdecl, char***)                                                                               \
    FN(__p__fmode, Cdecl, int*)                                                                                    \
    FN(__p__commode, Cdecl, int*)                                                                                  \
    FN(__p___argc, Cdecl, int*)                                                                                    \
    FN(__p___argv, Cdecl, char***)                                                                                 \
    FN(_errno, Cdecl, int*)                                                                                        \
    FN(__iob_func, Cdecl, CrtFile*)                                                                                \
    FN(__setusermatherr, Cdecl, void, Procedure handler)                                                           \
    FN(_controlfp, Cdecl, UINT, UINT value, UINT mask)                                                             \
    FN(_fpreset, Cdecl, void)                                                                                      \
    FN(abort, Cdecl, void)                                                                                         \
    FN(exit, Cdecl, void, int code)                                                                                \
    FN(_exit, Cdecl, void, int code)                                                                               \
    FN(_cexit, Cdecl, void)                                                                                        \
    FN(_assert, Cdecl, void, const char* message, const char* file, UINT line)                                     \
    FN(signal, Cdecl, Procedure, int number, Procedure handler)                                                    \
    FN(setlocale, Cdecl, char*, int category, const char* locale)                                                  \
    FN(localeconv, Cdecl, Lconv*)                                                                                  \
    FN(strerror, Cdecl, char*, int number)                                                                         \
    FN(___lc_codepage_func, Cdecl, UINT)                                                                           \
    FN(___mb_cur_max_func, Cdecl, int)                                                                             \
    FN(getenv, Cdecl, char*, const char* name)                                                                     \
    DATA(__mb_cur_max, 4)                                                                                          \
    DATA(_iob, 96)                                                                                                 \
    DATA(_environ, 4)                                                                                              \
    DATA(_acmdln, 4)                                                                                               \
    DATA(_fmode, 4)                                                                                                \
    DATA(_commode, 4)                                                                                              \
    DATA(__argc, 4)                                                                                                \
    DATA(__argv, 4)                                                                                                \
    /* heap */                                                                                                     \
    FN(malloc, Cdecl, void*, SIZE_T bytes)                                                                         \
    FN(calloc, Cdecl, void*, SIZE_T count, SIZE_T bytes)                                                           \
    FN(realloc, Cdecl, void*, void* memory, SIZE_T bytes)                                                          \
    FN(free, Cdecl, void, void* memory)                                                                            \
    FN(_msize, Cdecl, SIZE_T, void* memory)                                                                        \
    FN(_aligned_malloc, Cdecl, void*, SIZE_T bytes, SIZE_T alignment)                                              \
    FN(_aligned_free, Cdecl, void, void* memory)                                                                   \
    FN(operatorNew, Cdecl, void*, SIZE_T bytes)                                                                    \
    FN(operatorNewArray, Cdecl, void*, SIZE_T bytes)                                                               \
    FN(operatorDelete, Cdecl, void, void* memory)                                                                  \
    FN(operatorDeleteArray, Cdecl, void, void* memory)                                                             \
    FN(_strdup, Cdecl, char*, const char* text)                                                                    \
    /* strings and memory */                                                                                       \
    FN(strlen, Cdecl, SIZE_T, const char* text)                                                                    \
    FN(strnlen, Cdecl, SIZE_T, const char* text, SIZE_T bound)                                                     \
    FN(strcpy, Cdecl, char*, char* to, const char* from)                                                           \
    FN(strncpy, Cdecl, char*, char* to, const char* from, SIZE_T count)                                            \
    FN(strcat, Cdecl, char*, char* to, const char* from)                                                           \
    FN(strncat, Cdecl, char*, char* to, const char* from, SIZE_T count)                                            \
    FN(strcmp, Cdecl, int, const char* a, const char* b)                                                           \
    FN(strncmp, Cdecl, int, const char* a, const char* b, SIZE_T count)                                            \
    FN(_stricmp, Cdecl, int, const char* a, const char* b)                                                         \
    FN(_strnicmp, Cdecl, int, const char* a, const char* b, SIZE_T count)                                          \
    FN(strcoll, Cdecl, int, const char* a, const char* b)                                                          \
    FN(strchr, Cdecl, char*, const char* text, int c)                                                              \
    FN(strrchr, Cdecl, char*, const char* text, int c)                                                             \
    FN(strstr, Cdecl, char*, const char* text, const char* part)                                                   \
    FN(strspn, Cdecl, SIZE_T, const char* text, const char* set)                                                   \
    FN(strcspn, Cdecl, SIZE_T, const char* text, const char* set)                                                  \
    FN(strpbrk, Cdecl, char*, const char* text, const char* set)                                                   \
    FN(strxfrm, Cdecl, SIZE_T, char* to, const char* from, SIZE_T count)                                           \
    FN(memcpy, Cdecl, void*, void* to, const void* from, SIZE_T count)                                             \
    FN(memmove, Cdecl, void*, void* to, const void* from, SIZE_T count)                                            \
    FN(memset, Cdecl, void*, void* to, int value, SIZE_T count)                                                    \
    FN(memcmp, Cdecl, int, const void* a, const void* b, SIZE_T count)                                             \
    FN(memchr, Cdecl, void*, const void* memory, int c, SIZE_T count)                                              \
    FN(wcslen, Cdecl, SIZE_T, const WCHAR* text)                                                                   \
    FN(wcscpy, Cdecl, WCHAR*, WCHAR* to, const WCHAR* from)                                                        \
    FN(wcscat, Cdecl, WCHAR*, WCHAR* to, const WCHAR* from)                                                        \
    FN(wcscmp, Cdecl, int, const WCHAR* a, const WCHAR* b)                                                         \
    FN(wcsncmp, Cdecl, int, const WCHAR* a, const WCHAR* b, SIZE_T count)                                          \
    FN(wcscoll, Cdecl, int, const WCHAR* a, const WCHAR* b)                                                        \
    FN(wcschr, Cdecl, WCHAR*, const WCHAR* text, WCHAR c)                                                          \
    FN(_wcsicmp, Cdecl, int, const WCHAR* a, const WCHAR* b)                                                       \
    FN(wcsxfrm, Cdecl, SIZE_T, WCHAR* to, const WCHAR* from, SIZE_T count)                                         \
    FN(wcstombs, Cdecl, SIZE_T, char* to, const WCHAR* from, SIZE_T count)                                         \
    FN(mbstowcs, Cdecl, SIZE_T, WCHAR* to, const char* from, SIZE_T count)                                         \
    FN(tolower, Cdecl, int, int c)                                                                                 \
    FN(toupper, Cdecl, int, int c)                                                                                 \
    FN(towlower, Cdecl, WCHAR, WCHAR c)                                                                            \
    FN(towupper, Cdecl, WCHAR, WCHAR c)                                                                            \
    FN(isalpha, Cdecl, int, int c)                                                                                 \
    FN(isdigit, Cdecl, int, int c)                                                                                 \
    FN(isxdigit, Cdecl, int, int c)                                                                                \
    FN(isalnum, Cdecl, int, int c)                                                                                 \
    FN(isspace, Cdecl, int, int c)                                                                                 \
    FN(isupper, Cdecl, int, int c)                                                                                 \
    FN(islower, Cdecl, int, int c)                                                                                 \
    FN(ispunct, Cdecl, int, int c)                                                                                 \
    FN(isprint, Cdecl, int, int c)                                                                                 \
    FN(iscntrl, Cdecl, int, int c)                                                                                 \
    FN(isgraph, Cdecl, int, int c)                                                                                 \
    FN(iswctype, Cdecl, int, WCHAR c, WORD type)                                                                   \
    /* conversion */                                                                                               \
    FN(atoi, Cdecl, int, const char* text)                                                                         \
    FN(atol, Cdecl, LONG, const char* text)                                                                        \
    FN(atof, Cdecl, double, const char* text)                                                                      \
    FN(strtol, Cdecl, LONG, const char* text, char** end, int base)                                                \
    FN(strtoul, Cdecl, ULONG, const char* text, char** end, int base)                                              \
    FN(strtod, Cdecl, double, const char* text, char** end)                                                        \
    /* the printf and scanf families */                                                                            \
    VA(sprintf, int, char* buffer, const char* format)                                                             \
    VA(_snprintf, int, char* buffer, SIZE_T count, const char* format)                                             \
    FN(vsprintf, Cdecl, int, char* buffer, const char* format, void* arguments)                                    \
    FN(_vsnprintf, Cdecl, int, char* buffer, SIZE_T count, const char* format, void* arguments)                    \
    VA(printf, int, const char* format)                                                                            \
    VA(fprintf, int, CrtFile* file, const char* format)                                                            \
    FN(vprintf, Cdecl, int, const char* format, void* arguments)                                                   \
    FN(vfprintf, Cdecl, int, CrtFile* file, const char* format, void* arguments)                                   \
    VA(sscanf, int, const char* text, const char* format)                                                          \
    VA(fscanf, int, CrtFile* file, const char* format)                                                             \
    /* stdio */                                                                                                    \
    FN(fopen, Cdecl, CrtFile*, const char* name, const char* mode)                                                 \
    FN(_wfopen, Cdecl, CrtFile*, const WCHAR* name, const WCHAR* mode)                                             \
    FN(fclose, Cdecl, int, CrtFile* file)                                                                          \
    FN(fread, Cdecl, SIZE_T, void* buffer, SIZE_T size, SIZE_T count, CrtFile* file)                               \
    FN(fwrite, Cdecl, SIZE_T, const void* buffer, SIZE_T size, SIZE_T count, CrtFile* file)                        \
    FN(fgets, Cdecl, char*, char* buffer, int size, CrtFile* file)                                                 \
    FN(fputs, Cdecl, int, const char* text, CrtFile* file)                                                         \
    FN(puts, Cdecl, int, const char* text)                                                                         \
    FN(fputc, Cdecl, int, int c, CrtFile* file)                                                                    \
    FN(putc, Cdecl, int, int c, CrtFile* file)                                                                     \
    FN(putchar, Cdecl, int, int c)                                                                                 \
    FN(fgetc, Cdecl, int, CrtFile* file)                                                                           \
    FN(getc, Cdecl, int, CrtFile* file)                                                                            \
    FN(ungetc, Cdecl, int, int c, CrtFile* file)                                                                   \
    FN(fflush, Cdecl, int, CrtFile* file)                                                                          \
    FN(feof, Cdecl, int, CrtFile* file)                                                                            \
    FN(ferror, Cdecl, int, CrtFile* file)                                                                          \
    FN(fseek, Cdecl, int, CrtFile* file, LONG offset, int origin)                                                  \
    FN(ftell, Cdecl, LONG, CrtFile* file)                                                                          \
    FN(rewind, Cdecl, void, CrtFile* file)                                                                         \
    FN(setvbuf, Cdecl, int, CrtFile* file, char* buffer, int mode, SIZE_T size)                                    \
    FN(_fileno, Cdecl, int, CrtFile* file)                                                                         \
    FN(_open, Cdecl, FILEHANDLE, const char* name, int flags, int mode)                                            \
    FN(_wopen, Cdecl, FILEHANDLE, const WCHAR* name, int flags, int mode)                                          \
    FN(_read, Cdecl, int, FILEHANDLE fd, void* buffer, UINT count)                                                 \
    FN(_write, Cdecl, int, FILEHANDLE fd, const void* buffer, UINT count)                                          \
    FN(_close, Cdecl, int, FILEHANDLE fd)                                                                          \
    FN(_lseek, Cdecl, LONG, FILEHANDLE fd, LONG offset, int origin)                                                \
    FN(_lseeki64, Cdecl, INT64, FILEHANDLE fd, INT64 offset, int origin)                                           \
    FN(_telli64, Cdecl, INT64, FILEHANDLE fd)                                                                      \
    FN(_filelengthi64, Cdecl, INT64, FILEHANDLE fd)                                                                \
    NO(_fdopen, Cdecl, CrtFile*, FILEHANDLE fd, const char* mode)                                                  \
    NO(_get_osfhandle, Cdecl, LONG, FILEHANDLE fd)                                                                 \
    NO(_fstat64, Cdecl, int, FILEHANDLE fd, void* status)                                                          \
    NO(_wstat64, Cdecl, int, const WCHAR* name, void* status)                                                      \
    NO(_wfindfirst, Cdecl, LONG, const WCHAR* pattern, void* found)                                                \
    NO(_wfindnext, Cdecl, int, LONG find, void* found)                                                             \
    NO(_findclose, Cdecl, int, LONG find)                                                                          \
    NO(_wchdir, Cdecl, int, const WCHAR* name)                                                                     \
    NO(_wchmod, Cdecl, int, const WCHAR* name, int mode)                                                           \
    NO(_wmkdir, Cdecl, int, const WCHAR* name)                                                                     \
    NO(_wgetcwd, Cdecl, WCHAR*, WCHAR* buffer, int size)                                                           \
    NO(_wfullpath, Cdecl, WCHAR*, WCHAR* buffer, const WCHAR* name, SIZE_T size)                                   \
    NO(_wutime, Cdecl, int, const WCHAR* name, void* times)                                                        \
    NO(fgetpos, Cdecl, int, CrtFile* file, INT64* position)                                                        \
    NO(fsetpos, Cdecl, int, CrtFile* file, const INT64* position)                                                  \
    NO(getwc, Cdecl, WCHAR, CrtFile* file)                                                                         \
    NO(putwc, Cdecl, WCHAR, WCHAR c, CrtFile* file)                                                                \
    NO(ungetwc, Cdecl, WCHAR, WCHAR c, CrtFile* file)                                                              \
    NO(strftime, Cdecl, SIZE_T, char* buffer, SIZE_T size, const char* format, const Tm* time)                     \
    NO(wcsftime, Cdecl, SIZE_T, WCHAR* buffer, SIZE_T size, const WCHAR* format, const Tm* time)                   \
    /* math: the C functions take and return doubles; the _CI helpers take theirs in ST0 */                        \
    /* (and ST1), and _ftol returns in EDX:EAX */                                                                  \
    FN(sin, Cdecl, double, double x)                                                                               \
    FN(cos, Cdecl, double, double x)                                                                               \
    FN(tan, Cdecl, double, double x)                                                                               \
    FN(asin, Cdecl, double, double x)                                                                              \
    FN(acos, Cdecl, double, double x)                                                                              \
    FN(atan, Cdecl, double, double x)                                                                              \
    FN(atan2, Cdecl, double, double y, double x)                                                                   \
    FN(sinh, Cdecl, double, double x)                                                                              \
    FN(cosh, Cdecl, double, double x)                                                                              \
    FN(tanh, Cdecl, double, double x)                                                                              \
    FN(exp, Cdecl, double, double x)                                                                               \
    FN(log, Cdecl, double, double x)                                                                               \
    FN(log10, Cdecl, double, double x)                                                                             \
    FN(pow, Cdecl, double, double x, double y)                                                                     \
    FN(sqrt, Cdecl, double, double x)                                                                              \
    FN(floor, Cdecl, double, double x)                                                                             \
    FN(ceil, Cdecl, double, double x)                                                                              \
    FN(fabs, Cdecl, double, double x)                                                                              \
    FN(fmod, Cdecl, double, double x, double y)                                                                    \
    FN(ldexp, Cdecl, double, double x, int exponent)                                                               \
    FN(_hypot, Cdecl, double, double x, double y)                                                                  \
    FN(abs, Cdecl, int, int x)                                                                                     \
    FN(labs, Cdecl, LONG, LONG x)                                                                                  \
    FN(_CIsin, Cdecl, void)                                                                                        \
    FN(_CIcos, Cdecl, void)                                                                                        \
    FN(_CItan, Cdecl, void)                                                                                        \
    FN(_CIasin, Cdecl, void)                                                                                       \
    FN(_CIacos, Cdecl, void)                                                                                       \
    FN(_CIatan, Cdecl, void)                                                                                       \
    FN(_CIatan2, Cdecl, void)                                                                                      \
    FN(_CIsinh, Cdecl, void)                                                                                       \
    FN(_CIcosh, Cdecl, void)                                                                                       \
    FN(_CItanh, Cdecl, void)                                                                                       \
    FN(_CIexp, Cdecl, void)                                                                                        \
    FN(_CIlog, Cdecl, void)                                                                                        \
    FN(_CIlog10, Cdecl, void)                                                                                      \
    FN(_CIpow, Cdecl, void)                                                                                        \
    FN(_CIsqrt, Cdecl, void)                                                                                       \
    FN(_CIfmod, Cdecl, void)                                                                                       \
    FN(_ftol, Cdecl, INT64)                                                                                        \
    FN(_ftol2, Cdecl, INT64)                                                                                       \
    FN(_ftol2_sse, Cdecl, INT64)                                                                                   \
    /* random numbers, time, sorting */                                                                            \
    FN(rand, Cdecl, int)                                                                                           \
    FN(srand, Cdecl, void, UINT seed)                                                                              \
    FN(time, Cdecl, LONG, TimeT* result)                                                                           \
    FN(_time64, Cdecl, INT64, INT64* result)                                                                       \
    FN(clock, Cdecl, LONG)                                                                                         \
    CB(qsort, Cdecl, void, void* base, SIZE_T count, SIZE_T size, Procedure compare)                               \
    CB(bsearch, Cdecl, void*, const void* key, const void* base, SIZE_T count, SIZE_T size, Procedure compare)

// USER32.dll
#define GAUGEBENCH_USER32(FN, CB, VA, NO, DATA)                                                                    \
    FN(MessageBoxA, Stdcall, int, HWND window, const char* text, const char* caption, UINT type)                   \
    FN(MessageBoxW, Stdcall, int, HWND window, const WCHAR* text, const WCHAR* caption, UINT type)                 \
    VA(wsprintfA, int, char* buffer, const char* format)                                                           \
    FN(GetDesktopWindow, Stdcall, HWND)                                                                            \
    FN(GetActiveWindow, Stdcall, HWND)

// WINMM.dll
#define GAUGEBENCH_WINMM(FN, CB, VA, NO, DATA) FN(timeGetTime, Stdcall, DWORD)

// The tables, each with the name its DLL is imported by, and the handle the platform gives it.
#define GAUGEBENCH_PLATFORM_LIBRARIES(LIB)                  \
    LIB(KERNEL32, "KERNEL32.dll", 0x7C800000u)                \
    LIB(MSVCRT, "msvcrt.dll", 0x77C10000u)                    \
    LIB(USER32, "USER32.dll", 0x7E410000u)                    \
    LIB(WINMM, "WINMM.dll", 0x76B40000u)

// Exports whose names are no C++ name (the C++ operators, decorated): the name the table
// declares each under.
#define GAUGEBENCH_PLATFORM_ALIASES(ALIAS)            \
    ALIAS("msvcrt.dll", "??2@YAPAXI@Z", operatorNew)      \
    ALIAS("msvcrt.dll", "??_U@YAPAXI@Z", operatorNewArray) \
    ALIAS("msvcrt.dll", "??3@YAXPAX@Z", operatorDelete)    \
    ALIAS("msvcrt.dll", "??_V@YAXPAX@Z", operatorDeleteArray)
